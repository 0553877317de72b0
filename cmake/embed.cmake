# isp_embed_file(<out_cpp> <input> <symbol>)
# Generates a C++ source that defines
#   extern const unsigned char <symbol>_data[]; extern const std::size_t <symbol>_size;
# holding the bytes of <input>; regenerated whenever the input changes.
function(isp_embed_file out_cpp input symbol)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out_cpp} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
