# Part of the target toolchains: a binary of another processor runs under
# the emulator that cmake/targets.txt names for its target
# (flockgate_emulator), where that emulator is installed.
if(flockgate_emulator)
  find_program(FLOCKGATE_EMULATOR_PROGRAM ${flockgate_emulator})
  if(FLOCKGATE_EMULATOR_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FLOCKGATE_EMULATOR_PROGRAM})
  endif()
endif()
