# Everything cmake --install puts next to the programs (whose own install
# rules are in their folders): the man pages, the udev rule, the shell
# completion of isp-cli, the documents, and per package the copyright and changelog.
#
# Components, one per Debian package (cmake/package.cmake):
#   isp-cli     isp-cli, isp-pack, isp-station, the udev rules, the completion, the docs
#   isp         the window program, its desktop entry and icons
#   isp-devsim  the device simulator

include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)

# The udev rules: hidraw access to the maker's USB devices, and 1 ms latency
# timers on FTDI USB-serial adapters.
install(FILES ${PROJECT_SOURCE_DIR}/data/udev/70-isp-hid.rules
              ${PROJECT_SOURCE_DIR}/data/udev/60-isp-usb-serial-latency.rules
        DESTINATION ${ISP_UDEV_RULES_DIR} COMPONENT isp-cli)

install(FILES ${PROJECT_SOURCE_DIR}/data/completion/isp-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME isp-cli
        COMPONENT isp-cli)
install(FILES ${PROJECT_SOURCE_DIR}/data/completion/_isp-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT isp-cli)

# The README and the documents, in the layout the README's links expect.
set(ISP_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/isp-cli)
file(GLOB isp_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${ISP_PACKAGE_DOC_DIR} COMPONENT isp-cli)
install(FILES ${isp_docs} DESTINATION ${ISP_PACKAGE_DOC_DIR}/docs COMPONENT isp-cli)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/screenshots
        DESTINATION ${ISP_PACKAGE_DOC_DIR}/docs COMPONENT isp-cli)

# Each package's share/doc/<package> holds the copyright and the changelog
# (compressed at build time, as Debian installs them).
set(ISP_PACKAGE_MAINTAINER "isp developers <isp-developers@example.org>" CACHE STRING
    "Maintainer of the Debian packages (their control files and changelog)")
string(TIMESTAMP ISP_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(isp_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component isp isp-cli isp-devsim)
  if(component STREQUAL "isp" AND NOT TARGET isp)
    continue()
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component} COMPONENT ${component})
endforeach()
