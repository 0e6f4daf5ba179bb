# flockgate_compressed(FILE OUT_VAR): FILE.gz made with `gzip -9n` (the most
# compression, no name or time stamp, so the same input gives the same bytes),
# built with the default target. Where gzip is missing, OUT_VAR is FILE itself.
find_program(FLOCKGATE_GZIP gzip)

function(flockgate_compressed file out_var)
  if(NOT FLOCKGATE_GZIP)
    set(${out_var} ${file} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${file} NAME)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${FLOCKGATE_GZIP} -9n -c ${file} > ${compressed}
    DEPENDS ${file} VERBATIM)
  string(MAKE_C_IDENTIFIER "compress_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  set(${out_var} ${compressed} PARENT_SCOPE)
endfunction()
