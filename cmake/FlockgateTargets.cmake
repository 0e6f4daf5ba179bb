# Reads cmake/targets.txt, the table of the static musl targets (its head
# says what each column holds). Included by the toolchain file and by
# release.cmake, in project and in script mode alike.
#
# flockgate_targets(OUT): the Debian architectures of the table, in its order.
# flockgate_target(ARCH): sets flockgate_<column> in the caller for the line
#   of ARCH (processor, compiler, specs, package, emulator, elf_class,
#   elf_order, elf_machine, float_abi, multiarch, grpc, about), "-" read as empty; stops with
#   an error for an architecture the table does not have.

set(FLOCKGATE_TARGETS_FILE ${CMAKE_CURRENT_LIST_DIR}/targets.txt)

function(flockgate_target_lines out)
  file(STRINGS ${FLOCKGATE_TARGETS_FILE} lines REGEX "^[a-z0-9]")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(flockgate_targets out)
  flockgate_target_lines(lines)
  set(arches "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[a-z0-9]+" arch "${line}")
    list(APPEND arches ${arch})
  endforeach()
  set(${out} ${arches} PARENT_SCOPE)
endfunction()

function(flockgate_target arch)
  flockgate_target_lines(lines)
  set(columns processor compiler specs package emulator elf_class elf_order elf_machine
      float_abi multiarch grpc)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields name)
    if(NOT name STREQUAL arch)
      continue()
    endif()
    foreach(column IN LISTS columns)
      list(POP_FRONT fields value)
      if(value STREQUAL "-")
        set(value "")
      endif()
      set(flockgate_${column} "${value}" PARENT_SCOPE)
    endforeach()
    list(JOIN fields " " about)
    set(flockgate_about "${about}" PARENT_SCOPE)
    return()
  endforeach()
  flockgate_targets(known)
  message(FATAL_ERROR "${FLOCKGATE_TARGETS_FILE} has no target \"${arch}\" (it has: ${known})")
endfunction()
