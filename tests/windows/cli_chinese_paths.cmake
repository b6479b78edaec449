# The command line program on a statement in a folder named in Chinese, as a Windows user keeps it:
# the result saved where -o says and, with no option, as 修改后.xls on the desktop, both read back
# by xlrd; a missing workbook named in the error in UTF-8. Run by ctest, natively or through the
# cross build's emulator (Wine), where every path is handed over in its Windows form.
#
#   cmake -DCLI=exe -DSTATEMENT=x.xls -DEXPECTED=x.json -DWORK_DIR=dir [-DEMULATOR=runner]
#         [-DPYTHON=python3 -DREAD_BACK=read_back.py] -P cli_chinese_paths.cmake
cmake_minimum_required(VERSION 3.20)

foreach(var CLI STATEMENT EXPECTED WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# How the program sees a path of this machine: Wine maps / to drive Z:.
function(target_path out path)
  if(EMULATOR)
    string(REPLACE "/" "\\" path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Runs the program with a home of its own natively, so that its desktop is a folder of this test;
# under Wine the prefix's profile is already one.
function(run_cli)
  set(env)
  if(NOT EMULATOR)
    set(env ${CMAKE_COMMAND} -E env HOME=${WORK_DIR}/home --unset=XDG_CONFIG_HOME)
  endif()
  execute_process(COMMAND ${env} ${EMULATOR} ${CLI} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_status want what)
  if(NOT "${status}" STREQUAL "${want}")
    message(FATAL_ERROR "${what}: exit status ${status}, expected ${want}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endfunction()

function(expect_in text part what)
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: \"${part}\" is missing from:\n${text}")
  endif()
endfunction()

function(read_back merged)
  if(NOT EXISTS "${merged}")
    message(FATAL_ERROR "no result at ${merged}")
  endif()
  if(PYTHON AND READ_BACK)
    execute_process(COMMAND ${PYTHON} ${READ_BACK} ${merged} ${EXPECTED}
      RESULT_VARIABLE status OUTPUT_VARIABLE problems ERROR_VARIABLE problems)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "xlrd reads ${merged} otherwise than expected:\n${problems}")
    endif()
  endif()
endfunction()

set(folder "${WORK_DIR}/结算单 二〇二六年/十二月")
set(statement "${folder}/交易结算单 12月18日.xls")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${folder}" "${WORK_DIR}/home/Desktop")
file(COPY "${STATEMENT}" DESTINATION "${folder}")
get_filename_component(statement_name "${STATEMENT}" NAME)
file(RENAME "${folder}/${statement_name}" "${statement}")
file(SHA256 "${statement}" statement_before)
target_path(statement_arg "${statement}")

# -o into the Chinese folder; the line on standard output names the result in UTF-8.
set(merged "${folder}/修改后.xls")
target_path(merged_arg "${merged}")
run_cli("${statement_arg}" -o "${merged_arg}")
expect_status(0 "-o")
expect_in("${out}" "十二月" "standard output")
expect_in("${out}" "修改后.xls" "standard output")
read_back("${merged}")
file(SHA256 "${statement}" statement_after)
if(NOT statement_before STREQUAL statement_after)
  message(FATAL_ERROR "the statement itself was written")
endif()

# A missing workbook: the error names it, in UTF-8 whatever the console's code page.
target_path(missing_arg "${folder}/不存在的结算单.xls")
run_cli("${missing_arg}" -o "${merged_arg}")
expect_status(1 "missing workbook")
expect_in("${err}" "不存在的结算单.xls" "standard error")

# --output-dir into a folder that does not exist yet, two levels deep, and two inputs whose results
# differ in letter case only: one file on Windows, whose folders ignore case, so a usage error
# there and nothing written; two files on Linux.
set(upper_dir "${WORK_DIR}/甲")
set(lower_dir "${WORK_DIR}/乙")
file(MAKE_DIRECTORY "${upper_dir}" "${lower_dir}")
file(COPY_FILE "${statement}" "${upper_dir}/X.xls")
file(COPY_FILE "${statement}" "${lower_dir}/x.xls")
target_path(upper_arg "${upper_dir}/X.xls")
target_path(lower_arg "${lower_dir}/x.xls")
set(new_dir "${WORK_DIR}/新文件夹/二级")
target_path(new_dir_arg "${new_dir}")
run_cli(--output-dir "${new_dir_arg}" "${upper_arg}" "${lower_arg}")
if(EMULATOR)
  expect_status(2 "results that differ in case")
  expect_in("${err}" "两个工作簿的结果都会写到" "standard error")
  if(EXISTS "${new_dir}")
    message(FATAL_ERROR "a usage error made the output folder")
  endif()
  run_cli(--output-dir "${new_dir_arg}" "${upper_arg}")
  expect_status(0 "--output-dir into a new folder")
  read_back("${new_dir}/X-修改后.xls")
else()
  expect_status(0 "results that differ in case")
  read_back("${new_dir}/X-修改后.xls")
  read_back("${new_dir}/x-修改后.xls")
endif()

# In a console (Wine gives one on a terminal) the Chinese reads right whatever its code page: the
# help on standard output and a failure on standard error.
if(EMULATOR)
  find_program(SCRIPT_PROGRAM script)
  if(NOT SCRIPT_PROGRAM)
    message(FATAL_ERROR "script (bsdutils) is needed for a terminal")
  endif()
  target_path(cli_arg "${CLI}")
  target_path(missing_here "${WORK_DIR}/不存在的结算单.xls")  # no space: cmd's quoting stays simple
  foreach(code_page 936 65001)
    # A wide terminal, so that no line is wrapped.
    execute_process(COMMAND ${SCRIPT_PROGRAM} -qec
      "stty cols 400; ${EMULATOR} cmd /c \"chcp ${code_page} >nul & ${cli_arg} --help & ${cli_arg} ${missing_here}\"" /dev/null
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
    string(ASCII 27 escape)
    string(ASCII 7 bell)
    string(REGEX REPLACE "${escape}(\\[[?0-9;]*[a-zA-Z]|\\][^${bell}]*${bell})" "" out "${out}")
    expect_in("${out}" "用法：settlement-merge-cli [选项] 工作簿.xls" "the console in code page ${code_page}")
    expect_in("${out}" "不存在的结算单.xls”：文件不存在" "the console in code page ${code_page}")
  endforeach()
endif()

# No option: 修改后.xls on the desktop; not on a real Windows desktop, which is the user's.
if(CMAKE_HOST_WIN32)
  file(REMOVE_RECURSE "${WORK_DIR}")
  return()
endif()
run_cli("${statement_arg}")
expect_status(0 "desktop")
if(NOT out MATCHES "([^\n]*修改后\\.xls)：")
  message(FATAL_ERROR "no result named on standard output:\n${out}")
endif()
set(on_desktop "${CMAKE_MATCH_1}")
if(EMULATOR)
  execute_process(COMMAND ${EMULATOR} winepath -u "${on_desktop}" OUTPUT_VARIABLE on_desktop
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT on_desktop MATCHES "/users/[^/]+/Desktop/修改后\\.xls$")
    message(FATAL_ERROR "the result is not on the Wine profile's desktop: ${on_desktop}")
  endif()
elseif(NOT on_desktop STREQUAL "${WORK_DIR}/home/Desktop/修改后.xls")
  message(FATAL_ERROR "the result is not on the desktop: ${on_desktop}")
endif()
read_back("${on_desktop}")
file(REMOVE "${on_desktop}")

file(REMOVE_RECURSE "${WORK_DIR}")
