# CTest entries for pytest modules, collected at configure time.
#
#   include(cmake/FlockgatePytest.cmake)   # defines FLOCKGATE_PYTEST
#   flockgate_pytest_suite(FILE <file.py> LABEL <label>
#                          [PREFIX <command>...]
#                          [ENVIRONMENT <VAR=VALUE>...]
#                          [DEPENDS <file>...]
#                          [TIMEOUT <seconds>]
#                          [ALONE | PROCESSES <n>])
#
# FILE         a pytest module below FLOCKGATE_PYTEST_ROOT; relative paths are
#              taken from the current source directory. `pytest --collect-only`
#              lists its cases when CMake configures, so collecting must not
#              depend on the environment below (it holds generator
#              expressions, known only at build time); configuring again
#              follows edits to FILE.
# LABEL        the CTest label of every entry (ctest -L <label>).
# PREFIX       optional: a command that runs pytest, pytest's own command line
#              appended (for instance a wrapper that sets up a namespace).
#              Without it pytest runs directly.
# ENVIRONMENT  optional: VAR=VALUE pairs set for pytest.
# DEPENDS      optional: more files whose edits change the collected cases
#              (a conftest.py or a module holding a parametrize table).
# TIMEOUT      optional: seconds one pytest process may take (the whole
#              file's, or with ALONE each case's); 600 by default.
# ALONE        optional: every case runs in a pytest process of its own,
#              never beside another entry, rather than all the file's cases
#              in one: for cases that keep every core busy or time their
#              cuts, so that the others' time windows hold.
# PROCESSES    optional: the file's cases run in that many pytest processes
#              at once, in turn by their order; 1 by default. For a file of
#              long cases that share nothing: a module-scoped fixture is set
#              up once in each.
#
# FLOCKGATE_PYTEST_ROOT is pytest's rootdir, the folder of the pytest.ini
# (tests/ by default). Every case is a CTest entry named by its path below
# that folder, without ".py", and its test id: etcd/test_options::
# test_bad_option[unknown], test_episode::test_one_by_one...[n=3]. Two
# entries of one name anywhere in the tree are refused when configuring.
#
# By default pytest runs once for the whole file, in an entry named after the
# file (etcd/test_options; etcd/test_auth:1, :2... with PROCESSES), so that a
# module-scoped fixture serves all of its cases; that entry passes when
# pytest ran them, whatever their outcome, and the entry of each case, which
# needs it as a CTest fixture, then reports that case alone from the run's
# JUnit file: its outcome, its failure and its output. `ctest -R <case>`
# runs the file's process first. With ALONE every case's entry runs pytest
# on that one test id instead.
#
# A case that pytest skips is reported as skipped, and so is every case of a
# file whose PREFIX exits 77. Pytest is found as FLOCKGATE_PYTEST (Debian:
# python3-pytest), the interpreter beside it as FLOCKGATE_PYTHON; when
# pytest is missing the function stops with an error, so test that variable
# first to leave the suite out.
#
# The cases of a folder's files are collected by one pytest process, at the
# end of that folder's CMakeLists.txt.

find_program(FLOCKGATE_PYTEST NAMES pytest-3 pytest DOC "pytest, which runs the test suites")
if(FLOCKGATE_PYTEST)
  get_filename_component(_flockgate_pytest_bin ${FLOCKGATE_PYTEST} DIRECTORY)
  find_program(FLOCKGATE_PYTHON NAMES python3 HINTS ${_flockgate_pytest_bin}
               DOC "the Python of pytest, which reports a case from a file's run")
endif()
set(FLOCKGATE_PYTEST_ROOT ${PROJECT_SOURCE_DIR}/tests CACHE PATH
    "pytest's rootdir: the folder that holds pytest.ini; test names are paths below it")
set(_flockgate_pytest_case ${CMAKE_CURRENT_LIST_DIR}/pytest-case.py)

function(flockgate_pytest_suite)
  cmake_parse_arguments(PARSE_ARGV 0 arg "ALONE" "FILE;LABEL;TIMEOUT;PROCESSES"
                        "PREFIX;ENVIRONMENT;DEPENDS")
  if(NOT arg_PROCESSES)
    set(arg_PROCESSES 1)
  endif()
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_FILE OR NOT arg_LABEL OR NOT arg_PROCESSES MATCHES "^[1-9][0-9]*$"
     OR arg_ALONE AND NOT arg_PROCESSES EQUAL 1)
    message(FATAL_ERROR "flockgate_pytest_suite(FILE <file.py> LABEL <label> [PREFIX <command>...] "
                        "[ENVIRONMENT <VAR=VALUE>...] [DEPENDS <file>...] [TIMEOUT <seconds>] "
                        "[ALONE | PROCESSES <n>]), not: ${ARGV}")
  endif()
  if(NOT FLOCKGATE_PYTEST)
    message(FATAL_ERROR "pytest is needed for ${arg_FILE} (Debian: apt-get install python3-pytest)")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()

  get_filename_component(file ${arg_FILE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH path ${FLOCKGATE_PYTEST_ROOT} ${file})
  if(path MATCHES "^\\.\\./" OR NOT path MATCHES "\\.py$")
    message(FATAL_ERROR "${file} is not a pytest module below ${FLOCKGATE_PYTEST_ROOT}")
  endif()
  set(depends ${file} ${FLOCKGATE_PYTEST_ROOT}/pytest.ini)
  foreach(extra IN LISTS arg_DEPENDS)
    get_filename_component(extra ${extra} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND depends ${extra})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${depends})

  # Kept until the folder's cases are collected, by the path pytest names.
  get_property(known DIRECTORY PROPERTY FLOCKGATE_PYTEST_FILES)
  if(path IN_LIST known)
    message(FATAL_ERROR "${file} is registered twice")
  endif()
  set_property(DIRECTORY APPEND PROPERTY FLOCKGATE_PYTEST_FILES ${path})
  foreach(key LABEL TIMEOUT ALONE PROCESSES PREFIX ENVIRONMENT)
    set_property(DIRECTORY PROPERTY "FLOCKGATE_PYTEST_${key}:${path}" "${arg_${key}}")
  endforeach()
  if(NOT known)
    cmake_language(DEFER CALL _flockgate_pytest_collect)
  endif()
endfunction()

# A CTest entry's name, refused when another entry of the tree has it.
function(_flockgate_pytest_claim name file)
  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  set(mine "${file} (${where})")
  get_property(owner GLOBAL PROPERTY "FLOCKGATE_PYTEST_NAME:${name}")
  if(DEFINED owner AND NOT owner STREQUAL "")
    message(FATAL_ERROR "Two test entries are named ${name}: one of ${owner}, one of ${mine}. "
                        "Test names are paths below ${FLOCKGATE_PYTEST_ROOT}: register a file "
                        "once, or rename a file or a case.")
  endif()
  set_property(GLOBAL PROPERTY "FLOCKGATE_PYTEST_NAME:${name}" "${mine}")
endfunction()

function(_flockgate_pytest_collect)
  get_property(paths DIRECTORY PROPERTY FLOCKGATE_PYTEST_FILES)
  set(files "")
  foreach(path IN LISTS paths)
    list(APPEND files ${FLOCKGATE_PYTEST_ROOT}/${path})
  endforeach()
  # No byte code is written into the source tree (and no cache: pytest.ini).
  set(pytest ${FLOCKGATE_PYTEST} --rootdir=${FLOCKGATE_PYTEST_ROOT})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
            ${pytest} --collect-only -q ${files}
    WORKING_DIRECTORY ${FLOCKGATE_PYTEST_ROOT}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pytest could not collect the cases of ${files} (exit ${status}):\n${listing}")
  endif()

  # Line by line without a CMake list, which an id's unbalanced "[" or its
  # ";" would split wrongly.
  set(rest "${listing}\n")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" ${end} -1 rest)
    string(FIND "${line}" ".py::" at)
    if(at EQUAL -1)
      continue()
    endif()
    math(EXPR length "${at} + 3")
    string(SUBSTRING "${line}" 0 ${length} path)
    if(NOT path IN_LIST paths)
      continue()
    endif()
    # A CTest name cannot hold ";", nor can a list of the process's ids
    # hold an unbalanced bracket.
    string(REGEX REPLACE "[^[]" "" opening "${line}")
    string(REGEX REPLACE "[^]]" "" closing "${line}")
    string(LENGTH "${opening}" opening)
    string(LENGTH "${closing}" closing)
    if(line MATCHES ";" OR NOT opening EQUAL closing)
      message(FATAL_ERROR "${path}: a test id with \";\" or an unbalanced bracket cannot be a "
                          "CTest name: ${line}")
    endif()
    math(EXPR at "${at} + 5")
    string(SUBSTRING "${line}" ${at} -1 id)
    # The cases are dealt to the file's processes in turn.
    if(NOT DEFINED count_${path})
      set(count_${path} 0)
    endif()
    get_property(processes DIRECTORY PROPERTY "FLOCKGATE_PYTEST_PROCESSES:${path}")
    math(EXPR process "${count_${path}} % ${processes} + 1")
    math(EXPR count_${path} "${count_${path}} + 1")
    list(APPEND ids_${path}_${process} "${FLOCKGATE_PYTEST_ROOT}/${path}::${id}")
    _flockgate_pytest_case("${path}" "${id}" ${process})
  endwhile()

  foreach(path IN LISTS paths)
    if(NOT count_${path})
      message(FATAL_ERROR "pytest found no case in ${FLOCKGATE_PYTEST_ROOT}/${path}:\n${listing}")
    endif()
    get_property(alone DIRECTORY PROPERTY "FLOCKGATE_PYTEST_ALONE:${path}")
    get_property(processes DIRECTORY PROPERTY "FLOCKGATE_PYTEST_PROCESSES:${path}")
    if(alone)
      continue()
    elseif(processes EQUAL 1)
      _flockgate_pytest_file_run("${path}" 1 "${FLOCKGATE_PYTEST_ROOT}/${path}")
    else()
      foreach(process RANGE 1 ${processes})
        if(ids_${path}_${process})
          _flockgate_pytest_file_run("${path}" ${process} "${ids_${path}_${process}}")
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# The settings of one file, as variables of the caller: label, timeout,
# alone, processes, prefix, environment, stem (the path
# without ".py"), and for its process number `process`, run (the name of its
# entry), results (its JUnit file) and fixture.
macro(_flockgate_pytest_settings path process)
  foreach(key LABEL TIMEOUT ALONE PROCESSES PREFIX ENVIRONMENT)
    string(TOLOWER ${key} var)
    get_property(${var} DIRECTORY PROPERTY "FLOCKGATE_PYTEST_${key}:${path}")
  endforeach()
  string(REGEX REPLACE "\\.py$" "" stem "${path}")
  if(processes EQUAL 1)
    set(run "${stem}")
  else()
    set(run "${stem}:${process}")
  endif()
  set(results ${PROJECT_BINARY_DIR}/pytest/${run}.xml)
  set(fixture "pytest:${run}")
  set(pytest ${FLOCKGATE_PYTEST} -rs --rootdir=${FLOCKGATE_PYTEST_ROOT})
  set(pytest_environment "PYTHONDONTWRITEBYTECODE=1;${environment}")
endmacro()

function(_flockgate_pytest_case path id process)
  _flockgate_pytest_settings("${path}" ${process})
  set(test "${stem}::${id}")
  _flockgate_pytest_claim("${test}" "${path}")
  if(alone)
    add_test(NAME "${test}"
      COMMAND ${prefix} ${pytest} "${FLOCKGATE_PYTEST_ROOT}/${path}::${id}"
      WORKING_DIRECTORY ${FLOCKGATE_PYTEST_ROOT})
    set_tests_properties("${test}" PROPERTIES
      ENVIRONMENT "${pytest_environment}"
      TIMEOUT ${timeout}
      # Pytest's closing line of a case it skipped, "=== 1 skipped in 0.01s ===".
      SKIP_REGULAR_EXPRESSION "= 1 skipped in "
      RUN_SERIAL ON)
  else()
    add_test(NAME "${test}"
      COMMAND ${FLOCKGATE_PYTHON} ${_flockgate_pytest_case} report ${results} "${path}::${id}")
    set_tests_properties("${test}" PROPERTIES
      FIXTURES_REQUIRED "${fixture}"
      TIMEOUT 60)
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${label}" SKIP_RETURN_CODE 77)
endfunction()

# The entry of one of the file's pytest processes, which runs `cases` (the
# file itself, or the ids dealt to that process).
function(_flockgate_pytest_file_run path process cases)
  _flockgate_pytest_settings("${path}" ${process})
  _flockgate_pytest_claim("${run}" "${path}")
  add_test(NAME "${run}"
    COMMAND ${FLOCKGATE_PYTHON} ${_flockgate_pytest_case} run ${results}
            ${prefix} ${pytest} --junitxml=${results} -o junit_logging=all ${cases}
    WORKING_DIRECTORY ${FLOCKGATE_PYTEST_ROOT})
  set_tests_properties("${run}" PROPERTIES
    ENVIRONMENT "${pytest_environment}"
    FIXTURES_SETUP "${fixture}"
    LABELS "${label}"
    TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77)
endfunction()
