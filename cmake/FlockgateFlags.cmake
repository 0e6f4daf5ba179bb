# Compile and link settings shared by every target of the project.

# The warnings of all our own code, flockgate's and flockgate-etcd's alike
# (not of generated code), errors under FLOCKGATE_WERROR.
add_library(flockgate_warnings INTERFACE)
target_compile_options(flockgate_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wcast-qual
  -Wformat=2 -Wundef -Wmissing-declarations -Wnull-dereference -Wdouble-promotion
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wuseless-cast>
  $<$<BOOL:${FLOCKGATE_WERROR}>:-Werror>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang knows no -Wuseless-cast
  target_compile_options(flockgate_warnings INTERFACE -Wno-unknown-warning-option)
endif()

# The command needs no C++ runtime: no exceptions, no RTTI, linked by the C driver.
add_library(flockgate_flags INTERFACE)
target_link_libraries(flockgate_flags INTERFACE flockgate_warnings)
target_compile_options(flockgate_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -ffunction-sections -fdata-sections)
target_link_options(flockgate_flags INTERFACE -Wl,--gc-sections)

if(FLOCKGATE_SANITIZE)
  target_compile_options(flockgate_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(flockgate_flags INTERFACE -fsanitize=address,undefined)
endif()

# Sanitizer runtimes come as shared libraries only.
if(FLOCKGATE_STATIC AND NOT FLOCKGATE_SANITIZE)
  set(FLOCKGATE_LINKS_STATIC ON)
else()
  set(FLOCKGATE_LINKS_STATIC OFF)
endif()

# A native build runs here, with the machine's own compiler and libc: no
# toolchain file (the musl targets have one, whether emulated or not).
if(CMAKE_TOOLCHAIN_FILE OR CMAKE_CROSSCOMPILING)
  set(FLOCKGATE_NATIVE OFF)
else()
  set(FLOCKGATE_NATIVE ON)
endif()

# Executables link through the C driver, so no C++ runtime is pulled in.
# flockgate_executable(NAME [DYNAMIC] SOURCES...): DYNAMIC links against the
# shared libc whatever FLOCKGATE_STATIC says.
function(flockgate_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DYNAMIC" "" "")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE flockgate_flags)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
  if(FLOCKGATE_LINKS_STATIC AND NOT arg_DYNAMIC)
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()
