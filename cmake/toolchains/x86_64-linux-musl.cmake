# Static x86_64 executables against musl (Debian's musl-tools); they run
# natively. musl has no C++ runtime: the code uses C headers only and links
# through the C driver.
set(musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${musl_specs})
  message(FATAL_ERROR "${musl_specs} not found: install Debian's musl-tools")
endif()

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-specs=${musl_specs}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The compiler checks must not try to link the C++ runtime musl lacks.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
