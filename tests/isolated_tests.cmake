# GoogleTest suites whose every case runs in a process of its own with a
# private /tmp (tests/isolate.sh): the library keeps process-wide state and
# talks to a fixed socket path in /tmp. The build tree is kept visible in that
# /tmp, so that a tree under /tmp builds and tests as any other does.
# Included by every folder of suites (no guard: the variable is per folder).
include(GoogleTest)

# The command that runs one test with a private /tmp, for add_test.
set(CM_ISOLATE_COMMAND ${CMAKE_CURRENT_LIST_DIR}/isolate.sh --keep ${PROJECT_BINARY_DIR})

# cm_isolated_tests(TARGET [REAL_ROOT] [KEEP DIR...] [TEST_PREFIX PREFIX] [PROPERTIES ...])
# discovers TARGET's cases and runs each through isolate.sh. REAL_ROOT runs
# them as real root in a mount namespace alone, through
# reliability/isolate_root.sh (isolate.sh --real-root); KEEP names further
# folders the cases read (another build tree, say).
function(cm_isolated_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REAL_ROOT" "TEST_PREFIX" "KEEP;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "cm_isolated_tests(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_REAL_ROOT)
    set(launcher ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/reliability/isolate_root.sh --keep ${PROJECT_BINARY_DIR})
  else()
    set(launcher ${CM_ISOLATE_COMMAND})
  endif()
  foreach(dir ${arg_KEEP})
    list(APPEND launcher --keep ${dir})
  endforeach()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  gtest_discover_tests(${target}
    TEST_PREFIX "${arg_TEST_PREFIX}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${arg_PROPERTIES})
endfunction()
