# How the host build registers its tests with ctest. Every test carries labels saying what it
# exercises (docs/architecture.md lists them); the test presets select by label.
#
# Each label has a build target, tests-<label>, that builds what its tests run; a preset that
# runs some labels only builds theirs.
#
# H7_TARGET_DIR is the target build whose images the host tests run. A test that needs them is
# labelled needs-target and, while they are missing, is skipped with the reason (exit code 77).

set(H7_TARGET_DIR "${CMAKE_SOURCE_DIR}/build/target" CACHE PATH
    "The target build whose images (h7boot.elf, example-app.bin) the host tests run")
set(H7_TARGET_PRODUCTS h7boot.elf example-app.elf example-app.bin example-rtos.elf example-rtos.bin)
list(TRANSFORM H7_TARGET_PRODUCTS PREPEND "${H7_TARGET_DIR}/" OUTPUT_VARIABLE H7_TARGET_FILES)
set(H7_SKIP_CODE 77)

# Makes tests-<label> build <target>... for each label.
function(h7_label_targets labels)
  foreach(label ${labels})
    if(NOT TARGET tests-${label})
      add_custom_target(tests-${label})
    endif()
    add_dependencies(tests-${label} ${ARGN})
  endforeach()
endfunction()

# The labels and properties a test registration's arguments (T_LABELS, T_TIMEOUT, T_NEEDS_TARGET)
# ask for, in `labels` and `properties`.
macro(h7_test_properties what)
  if(NOT T_LABELS)
    message(FATAL_ERROR "${what}: LABELS missing")
  endif()
  set(labels ${T_LABELS})
  set(properties)
  if(T_TIMEOUT)
    list(APPEND properties TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_NEEDS_TARGET)
    list(APPEND labels needs-target)
    list(APPEND properties SKIP_RETURN_CODE ${H7_SKIP_CODE})
  endif()
endmacro()

# h7_gtest(<executable> LABELS <label>... [PREFIX <prefix>] [FILTER <gtest filter>]
#          [TIMEOUT <seconds>] [NEEDS_TARGET])
# Registers each GoogleTest case of <executable> as a ctest test of its own, listed when ctest
# runs (so listing never needs a target build), named by the case's name generator only: a
# value's printout would put its bytes, pointers included, into the name. FILTER registers only
# the matching cases, so the rest of one executable can carry other labels. With NEEDS_TARGET the
# cases are listed again once the target build is newer than the executable, since parameter
# tables may be drawn from its images.
function(h7_gtest exe)
  cmake_parse_arguments(T "NEEDS_TARGET" "PREFIX;FILTER;TIMEOUT" "LABELS" ${ARGN})
  h7_test_properties(${exe})
  get_property(count DIRECTORY PROPERTY H7_GTEST_COUNT)
  math(EXPR count "${count} + 1")
  set_property(DIRECTORY PROPERTY H7_GTEST_COUNT ${count})
  set(stem "${CMAKE_CURRENT_BINARY_DIR}/${exe}_${count}")
  if(T_NEEDS_TARGET)
    set(relist)
    foreach(file ${H7_TARGET_FILES})
      string(APPEND relist
        "if(EXISTS \"${file}\" AND EXISTS \"$<TARGET_FILE:${exe}>\" AND\n"
        "   \"${file}\" IS_NEWER_THAN \"$<TARGET_FILE:${exe}>\")\n"
        "  file(TOUCH_NOCREATE \"$<TARGET_FILE:${exe}>\")\n"
        "endif()\n")
    endforeach()
    file(GENERATE OUTPUT "${stem}_relist.cmake" CONTENT "${relist}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${stem}_relist.cmake")
  endif()
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER "${T_FILTER}")
  endif()
  # ctest reads every folder's test files in one scope: the list's name is unique in the build,
  # so the labels never land on another folder's tests when this executable is not built.
  set(list "h7_tests_${exe}_${count}")
  gtest_discover_tests(${exe} TEST_PREFIX "${T_PREFIX}" ${filter} NO_PRETTY_VALUES
                       DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_LIST ${list}
                       PROPERTIES ${properties})
  file(WRITE "${stem}_labels.cmake"
       "if(${list})\n"
       "  set_tests_properties(\${${list}} PROPERTIES LABELS \"${labels}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${stem}_labels.cmake")
  h7_label_targets("${labels}" ${exe})
endfunction()

# h7_script_test(<name> LABELS <label>... [TIMEOUT <seconds>] [NEEDS_TARGET] [DEPENDS <target>...]
#                COMMAND <command>...)
# A test run by a script or a tool rather than GoogleTest; DEPENDS names the targets it runs.
function(h7_script_test name)
  cmake_parse_arguments(T "NEEDS_TARGET" "TIMEOUT" "LABELS;DEPENDS;COMMAND" ${ARGN})
  h7_test_properties(${name})
  set(command ${T_COMMAND})
  list(GET command 0 program)
  if(TARGET ${program})
    list(POP_FRONT command)
    list(PREPEND command "$<TARGET_FILE:${program}>")
  endif()
  if(T_NEEDS_TARGET)
    set(command ${CMAKE_SOURCE_DIR}/tests/support/needs_target ${H7_SKIP_CODE} ${H7_TARGET_FILES} --
                ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" ${properties})
  if(T_DEPENDS)
    h7_label_targets("${labels}" ${T_DEPENDS})
  endif()
endfunction()
