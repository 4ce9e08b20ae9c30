# Registers the cases of a test program with CTest a few at a time.
#
# A process of the sanitizer-built test program takes about half a second of
# processor time to start (loading and relocating the instrumented engine),
# as much as many a case: run one process per case, the starts were half of
# what the whole suite cost. Here each CTest test runs up to GROUP cases of
# one suite, in the order the program lists them, in one process; GROUP 1
# gives one test per case. A test is named after its suite and first case,
# with "+N" for the N cases that follow it.
#
# Used two ways: from the project, fsr_add_grouped_tests(target ...) lists
# the cases after each build; run as a script (cmake -P), it writes the
# CTest file.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_filter=${TEST_FILTER}"
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")

  set(script "")
  set(suite "")
  set(cases "")
  # Writes the pending cases of the current suite as one test.
  macro(flush_group)
    list(LENGTH cases count)
    if(count GREATER 0)
      list(GET cases 0 first)
      set(name "${suite}.${first}")
      if(count GREATER 1)
        math(EXPR more "${count} - 1")
        string(APPEND name "+${more}")
      endif()
      set(filter "")
      foreach(c IN LISTS cases)
        if(filter)
          string(APPEND filter ":")
        endif()
        string(APPEND filter "${suite}.${c}")
      endforeach()
      string(APPEND script
        "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] "
        "${TEST_PROPERTIES})\n")
      set(cases "")
    endif()
  endmacro()

  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^Running main")
      continue()
    endif()
    if(NOT line MATCHES "^  ")
      flush_group()
      # "Suite." or "Prefix/Suite/0.  # TypeParam = ..."
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    else()
      string(STRIP "${line}" test)
      string(REGEX REPLACE " +#.*" "" test "${test}")
      list(APPEND cases "${test}")
      list(LENGTH cases count)
      if(count GREATER_EQUAL TEST_GROUP)
        flush_group()
      endif()
    endif()
  endforeach()
  flush_group()
  file(WRITE "${CTEST_FILE}" "${script}")
  return()
endif()

# fsr_add_grouped_tests(target NAME name FILTER gtest-filter GROUP n
#                       [PROPERTIES prop value ...])
function(fsr_add_grouped_tests target)
  cmake_parse_arguments(ARG "" "NAME;FILTER;GROUP" "PROPERTIES" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_${ARG_NAME}_tests.cmake")
  string(REPLACE ";" " " properties "${ARG_PROPERTIES}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${ctest_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "TEST_FILTER=${ARG_FILTER}"
            -D "TEST_GROUP=${ARG_GROUP}"
            -D "TEST_PROPERTIES=${properties}"
            -D "CTEST_FILE=${ctest_file}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${ctest_file}")
endfunction()
