# The Debian packages, built by CPack from the install components
# (cmake/install.cmake): scripts/package.sh, or cpack -G DEB in a build tree.
#   isp-cli     the terminal program and the packer, the udev rule, the
#               completion, the documents
#   isp         the window program; depends on isp-cli for the udev rule and
#               the packer that puts firmware into it
#   isp-devsim  the device simulator, for training and tests
# Depends are computed from the binaries' libraries (dpkg-shlibdeps).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME isp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ISP_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "isp developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENTS_ALL isp-cli isp-devsim)
if(TARGET isp)
  list(APPEND CPACK_COMPONENTS_ALL isp)
endif()

set(CPACK_DEBIAN_ISP-CLI_PACKAGE_NAME isp-cli)
set(CPACK_DEBIAN_ISP-CLI_DESCRIPTION
    "firmware updates for alarm-system devices (terminal program)
isp-cli updates the firmware of control panels, keypads, bus expanders,
communication modules, detectors and testers over a serial port or USB HID,
attended or unattended with an exit status for production-line scripts.
The firmware images travel inside the program: isp-pack appends them to a
copy of isp-cli or isp. Includes the udev rule that gives the logged-in user
access to the maker's USB HID devices, and bash and zsh completion.")
set(CPACK_DEBIAN_ISP-CLI_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/isp-cli/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/isp-cli/postrm)

set(CPACK_DEBIAN_ISP_PACKAGE_NAME isp)
set(CPACK_DEBIAN_ISP_DESCRIPTION
    "firmware updates for alarm-system devices (window program)
isp is the Qt window of isp-cli: the same firmware update of control panels,
keypads, bus expanders, communication modules, detectors and testers, with a
status display, progress and dialogs.")
set(CPACK_DEBIAN_ISP_PACKAGE_DEPENDS "isp-cli (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_ISP-DEVSIM_PACKAGE_NAME isp-devsim)
set(CPACK_DEBIAN_ISP-DEVSIM_DESCRIPTION
    "simulated alarm-system devices for isp and isp-cli
isp-devsim simulates a device in its boot loader behind a pseudo-terminal, a
USB HID device on a Unix socket, or a panel with a bus of expanders, with
line faults, silent devices and power loss, for training and tests of isp
and isp-cli without hardware.")
set(CPACK_DEBIAN_ISP-DEVSIM_PACKAGE_SUGGESTS isp-cli)

include(CPack)
