# The man pages: scdoc sources in docs/man/<program>.1.scd, the version
# filled in at configure time, turned into roff by scdoc and compressed at
# build time, installed to share/man/man1 with their program's package.
# Without scdoc (apt-get install scdoc) the pages are not built.

find_program(ISP_SCDOC scdoc)
if(NOT ISP_SCDOC)
  message(WARNING "scdoc not found: the man pages are not built (apt-get install scdoc)")
  return()
endif()

set(man_pages isp-cli:isp-cli isp-pack:isp-cli isp-devsim:isp-devsim)
if(TARGET isp)
  list(APPEND man_pages isp:isp)
endif()

set(man_outputs)
foreach(entry ${man_pages})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 page)
  list(GET entry 1 component)
  set(source ${PROJECT_BINARY_DIR}/man/${page}.1.scd)
  set(roff ${PROJECT_BINARY_DIR}/man/${page}.1)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1.scd ${source} @ONLY)
  add_custom_command(
    OUTPUT ${roff}.gz
    COMMAND ${ISP_SCDOC} < ${source} > ${roff}
    COMMAND gzip -9nf ${roff}
    DEPENDS ${source}
    COMMENT "Building the man page ${page}(1)"
    VERBATIM)
  list(APPEND man_outputs ${roff}.gz)
  install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(isp_man_pages ALL DEPENDS ${man_outputs})
