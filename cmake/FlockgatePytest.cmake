# One CTest entry per pytest case, collected at configure time.
#
#   include(cmake/FlockgatePytest.cmake)   # defines FLOCKGATE_PYTEST
#   flockgate_pytest_suite(FILE <file.py> LABEL <label>
#                          [PREFIX <command>...]
#                          [ENVIRONMENT <VAR=VALUE>...]
#                          [DEPENDS <file>...]
#                          [TIMEOUT <seconds>]
#                          [RUN_SERIAL])
#
# FILE         a pytest module; relative paths are taken from the current
#              source directory. `pytest --collect-only` lists its cases when
#              CMake configures, so collecting must not depend on the
#              environment below (it holds generator expressions, known only
#              at build time); configuring again follows edits to FILE.
# LABEL        the CTest label of every case (ctest -L <label>).
# PREFIX       optional: a command that runs each case, the case's own command
#              line appended (for instance a wrapper that sets up a
#              namespace). Without it pytest runs directly.
# ENVIRONMENT  optional: VAR=VALUE pairs set for each case.
# DEPENDS      optional: more files whose edits change the collected cases
#              (a conftest.py or a module holding a parametrize table).
# TIMEOUT      optional: seconds each case may take; 600 by default.
# RUN_SERIAL   optional: each case runs alone, never beside another.
#
# Each case is named <file stem>::<test id>, for instance
# test_episode::test_release[n=3], and runs that one id alone, from FILE's
# folder, with the conftest.py files of that folder only. A case that
# pytest skips is reported as skipped, and so is one whose PREFIX or pytest
# exits 77. Pytest is found as FLOCKGATE_PYTEST (Debian: python3-pytest);
# when it is missing the function stops with an error, so test that variable
# first to leave the suite out.

find_program(FLOCKGATE_PYTEST NAMES pytest-3 pytest DOC "pytest, which runs the test suites")

function(flockgate_pytest_suite)
  cmake_parse_arguments(PARSE_ARGV 0 arg "RUN_SERIAL" "FILE;LABEL;TIMEOUT"
                        "PREFIX;ENVIRONMENT;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_FILE OR NOT arg_LABEL)
    message(FATAL_ERROR "flockgate_pytest_suite(FILE <file.py> LABEL <label> [PREFIX <command>...] "
                        "[ENVIRONMENT <VAR=VALUE>...] [DEPENDS <file>...] [TIMEOUT <seconds>] "
                        "[RUN_SERIAL]), not: ${ARGV}")
  endif()
  if(NOT FLOCKGATE_PYTEST)
    message(FATAL_ERROR "pytest is needed for ${arg_FILE} (Debian: apt-get install python3-pytest)")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()

  get_filename_component(file ${arg_FILE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(dir ${file} DIRECTORY)
  get_filename_component(name ${file} NAME)
  get_filename_component(stem ${file} NAME_WE)
  set(depends ${file})
  foreach(extra IN LISTS arg_DEPENDS)
    get_filename_component(extra ${extra} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND depends ${extra})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${depends})

  # The rootdir is the file's folder, so that every id reads <name>::...;
  # only conftest.py files from that folder down are loaded, not those of a
  # suite in a folder above; no cache and no byte code are written into the
  # source tree.
  set(pytest ${FLOCKGATE_PYTEST} -p no:cacheprovider --rootdir=${dir} --confcutdir=${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
            ${pytest} --collect-only -q ${file}
    WORKING_DIRECTORY ${dir}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pytest could not collect the cases of ${file} (exit ${status}):\n${listing}")
  endif()

  # Line by line without a CMake list, which an id's unbalanced "[" or its
  # ";" would split wrongly.
  set(found 0)
  set(rest "${listing}\n")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" ${end} -1 rest)
    string(LENGTH "${name}::" length)
    string(SUBSTRING "${line}" 0 ${length} start)
    if(NOT start STREQUAL "${name}::")
      continue()
    endif()
    string(SUBSTRING "${line}" ${length} -1 id)
    if(id MATCHES ";")
      message(FATAL_ERROR "${file}: a test id with \";\" cannot be a CTest name: ${id}")
    endif()
    set(test ${stem}::${id})
    add_test(NAME "${test}"
      COMMAND ${arg_PREFIX} ${pytest} -rs "${file}::${id}"
      WORKING_DIRECTORY ${dir})
    set_tests_properties("${test}" PROPERTIES
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${arg_ENVIRONMENT}"
      LABELS ${arg_LABEL}
      TIMEOUT ${arg_TIMEOUT}
      SKIP_RETURN_CODE 77
      # Pytest's closing line of a case it skipped, "=== 1 skipped in 0.01s ===".
      SKIP_REGULAR_EXPRESSION "= 1 skipped in ")
    if(arg_RUN_SERIAL)
      set_tests_properties("${test}" PROPERTIES RUN_SERIAL ON)
    endif()
    math(EXPR found "${found} + 1")
  endwhile()
  if(found EQUAL 0)
    message(FATAL_ERROR "pytest found no case in ${file}:\n${listing}")
  endif()
endfunction()
