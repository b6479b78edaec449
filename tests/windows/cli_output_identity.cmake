# The command line under Wine, as a Windows user or a script spells paths: the input given again as
# the output in every spelling Windows accepts for it (\\?\ and \\.\ prefixes, its 8.3 short name,
# another letter case, a hard link) is a usage error and the statement stays byte for byte; device
# names (NUL, CON.xls, com1.txt) are refused as devices with nothing written; a statement cut to
# half its bytes, and one still growing while it is read, is said to be incomplete; paths in messages
# have backslashes.
#
#   cmake -DCLI=exe -DSTATEMENT=x.xls -DWORK_DIR=dir -DEMULATOR=runner -P cli_output_identity.cmake
cmake_minimum_required(VERSION 3.20)

foreach(var CLI STATEMENT WORK_DIR EMULATOR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(windows_path out path)
  string(REPLACE "/" "\\" path "Z:${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(run_cli)
  execute_process(COMMAND ${EMULATOR} ${CLI} ${ARGN} WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect what want_status part)
  if(NOT "${status}" STREQUAL "${want_status}")
    message(FATAL_ERROR "${what}: exit status ${status}, expected ${want_status}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  string(FIND "${err}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: \"${part}\" is missing from:\n${err}")
  endif()
endfunction()

# The folder as it was, bytes of every file included.
function(listing out)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
  set(result)
  foreach(e ${entries})
    if(IS_DIRECTORY "${WORK_DIR}/${e}")
      list(APPEND result "${e}/")
    else()
      file(SHA256 "${WORK_DIR}/${e}" sum)
      list(APPEND result "${e}=${sum}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(expect_unchanged what)
  listing(now)
  if(NOT now STREQUAL before)
    message(FATAL_ERROR "${what}: the folder changed\nbefore: ${before}\nafter: ${now}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(input "${WORK_DIR}/a long statement name.xls")
file(COPY_FILE "${STATEMENT}" "${input}")
file(CREATE_LINK "${input}" "${WORK_DIR}/hard.xls")
windows_path(input_arg "${input}")
windows_path(work_arg "${WORK_DIR}")

# The short name Wine gives the long one, as dir /x shows it.
execute_process(COMMAND ${EMULATOR} cmd /c dir /x "${work_arg}" OUTPUT_VARIABLE dir_listing ERROR_QUIET TIMEOUT 300)
set(short_arg)
if(dir_listing MATCHES " ([A-Z0-9_~]+\\.XLS) +a long statement name\\.xls")
  set(short_arg "${work_arg}\\${CMAKE_MATCH_1}")
else()
  message(STATUS "no 8.3 name in the listing, that spelling is not tried:\n${dir_listing}")
endif()

listing(before)
string(TOUPPER "${input_arg}" upper_arg)
foreach(output "\\\\?\\${input_arg}" "\\\\.\\${input_arg}" "${upper_arg}" "${work_arg}\\hard.xls" ${short_arg})
  run_cli("${input_arg}" -o "${output}")
  expect("-o ${output}" 2 "会改写输入的工作簿“a long statement name.xls”")
  expect_unchanged("-o ${output}")
endforeach()
if(NOT short_arg)
  message(STATUS "8.3 skipped")
endif()

foreach(device NUL CON.xls com1.txt "${work_arg}\\nul.xls")
  run_cli("${input_arg}" -o "${device}")
  expect("-o ${device}" 2 "：这是设备，不是文件")
  string(FIND "${err}" "错误码" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "-o ${device}: a bare error number:\n${err}")
  endif()
  expect_unchanged("-o ${device}")
endforeach()

# A path given with forward slashes (as a file dialog or a script writes it) is named with the
# system's backslashes.
string(REPLACE "\\" "/" forward_arg "${work_arg}\\不存在.xls")
run_cli("${forward_arg}" -o "${work_arg}\\out.xls")
expect("forward slashes" 1 "“${work_arg}\\不存在.xls”")

# Cut to half its bytes, as a download stopped midway leaves it.
file(SIZE "${input}" size)
math(EXPR half "${size} / 2")
file(READ "${input}" bytes HEX)
math(EXPR half_hex "${half} * 2")
string(SUBSTRING "${bytes}" 0 ${half_hex} half_bytes)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" half_escaped "${half_bytes}")
execute_process(COMMAND printf "${half_escaped}" OUTPUT_FILE "${WORK_DIR}/half.xls")
file(SIZE "${WORK_DIR}/half.xls" written)
if(NOT written EQUAL half)
  message(FATAL_ERROR "half.xls has ${written} bytes, not ${half}")
endif()
windows_path(half_arg "${WORK_DIR}/half.xls")
run_cli("${half_arg}" -o "${work_arg}\\out.xls")
expect("cut to half" 1 "无法打开“half.xls”：文件不完整（可能尚未下载完，或已损坏）：")
if(EXISTS "${WORK_DIR}/out.xls")
  message(FATAL_ERROR "an incomplete statement was merged")
endif()

# Still growing while it is read: the rest arrives 1 KB every 2 seconds while the program reads.
file(COPY_FILE "${WORK_DIR}/half.xls" "${WORK_DIR}/growing.xls")
windows_path(growing_arg "${WORK_DIR}/growing.xls")
execute_process(
  COMMAND sh -c "sleep 1; at=$1; while [ $at -lt $2 ]; do dd if=\"$3\" of=\"$4\" bs=1 skip=$at seek=$at count=1024 conv=notrunc status=none; at=$((at + 1024)); sleep 2; done" sh ${half} ${size} "${input}" "${WORK_DIR}/growing.xls"
  COMMAND ${EMULATOR} ${CLI} "${growing_arg}" -o "${work_arg}\\out.xls"
  WORKING_DIRECTORY "${WORK_DIR}" RESULTS_VARIABLE statuses OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
list(GET statuses 1 status)
expect("growing while read" 1 "无法打开“growing.xls”：文件不完整（可能尚未下载完，或已损坏）：")
if(EXISTS "${WORK_DIR}/out.xls")
  message(FATAL_ERROR "a statement still growing was merged")
endif()
file(SHA256 "${WORK_DIR}/growing.xls" grown)
file(SHA256 "${input}" whole)
if(NOT grown STREQUAL whole)
  message(FATAL_ERROR "the growing statement did not grow to the whole one")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
