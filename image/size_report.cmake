# Prints the image's sizes: text (vector table, code, read-only data, the code copied to ITCM),
# data and bss, the flash image (text + data) against its 128 KiB sector, the static RAM (data +
# bss, stacks aside) and ITCM (the vector table's copy and the interrupts' code).
# Usage: cmake -DSIZE=<arm-none-eabi-size> -DELF=<h7boot.elf> -P size_report.cmake
execute_process(COMMAND ${SIZE} -A -d ${ELF} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "size report: ${SIZE} failed on ${ELF}")
endif()

set(text 0)
set(data 0)
set(bss 0)
set(itcm 0)
string(REPLACE "\n" ";" lines "${out}")
foreach(line ${lines})
  if(line MATCHES "^([.A-Za-z_]+)[ \t]+([0-9]+)[ \t]+([0-9]+)")
    set(name ${CMAKE_MATCH_1})
    set(size ${CMAKE_MATCH_2})
    if(name STREQUAL "startup" OR name STREQUAL ".text" OR name STREQUAL ".ARM.exidx")
      math(EXPR text "${text} + ${size}")
    elseif(name STREQUAL ".itcm")
      math(EXPR text "${text} + ${size}")
      math(EXPR itcm "${itcm} + ${size}")
    elseif(name STREQUAL ".ram_vectors")
      math(EXPR itcm "${itcm} + ${size}")
    elseif(name STREQUAL ".data")
      math(EXPR data "${data} + ${size}")
    elseif(name STREQUAL ".bss")
      math(EXPR bss "${bss} + ${size}")
    endif()
  endif()
endforeach()

math(EXPR flash "${text} + ${data}")
math(EXPR ram "${data} + ${bss}")
message("h7boot: text ${text}, data ${data}, bss ${bss} bytes; "
        "flash image ${flash} of 131072, static RAM ${ram} (stacks 0x600 + 0x1C00 apart), "
        "ITCM ${itcm}")
