# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads), the tests run under Wine:
#   cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SM_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix-threads variant: std::thread, std::mutex and friends need it.
find_program(CMAKE_C_COMPILER NAMES ${SM_MINGW_TRIPLE}-gcc-posix ${SM_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${SM_MINGW_TRIPLE}-g++-posix ${SM_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${SM_MINGW_TRIPLE}-windres)

# SM_WINDOWS_QT: a Qt built for the target (scripts/build-qt-windows.sh), for the window.
set(CMAKE_FIND_ROOT_PATH /usr/${SM_MINGW_TRIPLE} ${SM_WINDOWS_QT})
if(SM_WINDOWS_QT)
  list(APPEND CMAKE_PREFIX_PATH ${SM_WINDOWS_QT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static executables: no libstdc++, libgcc or winpthread DLLs to carry or to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# GoogleTest for the target, built from Debian's source package (tests/CMakeLists.txt).
set(SM_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")

# ctest and test discovery run the .exe files through Wine in a prefix of their own.
find_program(SM_WINE NAMES wine64 wine)
if(SM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
