# What `cmake --install` of the host build puts beside the three programs, so that the installed
# system works on its own: the firmware images h7emu starts by default and the example
# application (share/h7boot), man pages written from the programs' own --help by help2man
# (share/man/man1), and h7load's bash completion written from its --help
# (share/bash-completion/completions).

find_program(H7_HELP2MAN help2man REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(H7_MAN_DIR ${CMAKE_BINARY_DIR}/man)
# h7load's page also holds a section per command, from each command's own --help.
set(H7_MAN_COMMANDS ${H7_MAN_DIR}/h7load-commands.h2m)
add_custom_command(OUTPUT ${H7_MAN_COMMANDS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${H7_MAN_DIR}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/completion/make_man_commands.py
          $<TARGET_FILE:h7load> ${H7_MAN_COMMANDS}
  DEPENDS h7load ${CMAKE_SOURCE_DIR}/tools/completion/make_man_commands.py
  COMMENT "The commands' section of h7load's man page"
  VERBATIM)
set(h7_man_pages)
foreach(spec "h7load|update the firmware of h7boot boards"
             "h7emu|the h7boot board emulated, running the real firmware image"
             "h7sim|the h7boot resident loop on this machine, with UART7 on a pseudo-terminal")
  string(REPLACE "|" ";" spec "${spec}")
  list(GET spec 0 program)
  list(GET spec 1 summary)
  set(page ${H7_MAN_DIR}/${program}.1)
  set(include)
  set(include_file)
  if(program STREQUAL "h7load")
    set(include --include=${H7_MAN_COMMANDS})
    set(include_file ${H7_MAN_COMMANDS})
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${H7_MAN_DIR}
    COMMAND ${H7_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --name=${summary} ${include} --output=${page} $<TARGET_FILE:${program}>
    DEPENDS ${program} ${include_file}
    COMMENT "Man page of ${program}"
    VERBATIM)
  list(APPEND h7_man_pages ${page})
endforeach()

set(H7_COMPLETION ${CMAKE_BINARY_DIR}/completion/h7load)
add_custom_command(OUTPUT ${H7_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/completion
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/completion/make_completion.py
          $<TARGET_FILE:h7load> ${H7_COMPLETION}
  DEPENDS h7load ${CMAKE_SOURCE_DIR}/tools/completion/make_completion.py
  COMMENT "Bash completion of h7load"
  VERBATIM)
add_custom_target(h7_install_docs ALL DEPENDS ${h7_man_pages} ${H7_COMPLETION})

install(FILES ${h7_man_pages} DESTINATION share/man/man1)
install(FILES ${H7_COMPLETION} DESTINATION share/bash-completion/completions)

# The firmware comes from the target build. The one in this source tree is built when its images
# are missing (configured first when it is not yet); images already there are installed as they
# are, so that an install never rebuilds firmware that tests may be reading. Another target
# build, given as H7_TARGET_DIR, must be built already.
set(H7_TARGET_IMAGES h7boot.elf h7boot.bin h7boot.hex example-app.elf example-app.bin)
set(h7_in_tree_target "${CMAKE_SOURCE_DIR}/build/target")
install(CODE "
  set(dir [[${H7_TARGET_DIR}]])
  set(missing FALSE)
  foreach(image ${H7_TARGET_IMAGES})
    if(NOT EXISTS \"\${dir}/\${image}\")
      set(missing TRUE)
    endif()
  endforeach()
  if(missing AND dir STREQUAL [[${h7_in_tree_target}]])
    message(STATUS \"Building the firmware: cmake --preset target && cmake --build --preset target\")
    if(NOT EXISTS \"\${dir}/CMakeCache.txt\")
      execute_process(COMMAND [[${CMAKE_COMMAND}]] --preset target
                      WORKING_DIRECTORY [[${CMAKE_SOURCE_DIR}]] OUTPUT_QUIET RESULT_VARIABLE rc)
      if(rc)
        message(FATAL_ERROR \"install: configuring the firmware build failed; run: cmake --preset target\")
      endif()
    endif()
    execute_process(COMMAND [[${CMAKE_COMMAND}]] --build --preset target
                    WORKING_DIRECTORY [[${CMAKE_SOURCE_DIR}]] OUTPUT_QUIET RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR \"install: building the firmware failed; run: cmake --build --preset target\")
    endif()
  endif()
  foreach(image ${H7_TARGET_IMAGES})
    if(NOT EXISTS \"\${dir}/\${image}\")
      message(FATAL_ERROR \"install: no \${image} in \${dir}; build it: cmake --preset target && cmake --build --preset target\")
    endif()
  endforeach()
")
list(TRANSFORM H7_TARGET_IMAGES PREPEND "${H7_TARGET_DIR}/" OUTPUT_VARIABLE h7_target_image_files)
install(FILES ${h7_target_image_files} DESTINATION share/h7boot)
