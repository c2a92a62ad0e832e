# What an installation holds besides the binaries (each target installs itself into bin/):
# the desktop entry, the systemd unit for running the gateway without a window with an
# example drop-in for it, and the settings of a Debian package (cpack -G DEB).

install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The unit names the gateway by its full path, which is known only when installing: cpack
# installs under its own prefix, not the one configured.
set(QUORVANE_UNIT ${CMAKE_BINARY_DIR}/packaging/quorvane@.service)
install(CODE "
  set(QUORVANE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvane@.service.in\" \"${QUORVANE_UNIT}\" @ONLY)
")
install(FILES ${QUORVANE_UNIT} DESTINATION lib/systemd/system)
# A drop-in for the unit that admits only chosen UDP clients, for the administrator to copy.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvane-ipaccess.conf.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane)

set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane maintainers <maintainers@quorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Relays requests from UDP clients (port 3776) to the devices on one RS-485 serial bus, one at a time, and sends each device's reply frame back. Comes with a device simulator (quorvane-sim) and a command-line client (quorvane-send).")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quorvane.example/")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The distribution's Qt, at least the minor release built against. libqt6gui6 also brings the
# offscreen platform that the gateway uses without a display.
set(QUORVANE_QT_MIN "${Qt6_VERSION_MAJOR}.${Qt6_VERSION_MINOR}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libqt6core6 (>= ${QUORVANE_QT_MIN}), libqt6gui6 (>= ${QUORVANE_QT_MIN}), libqt6widgets6 (>= ${QUORVANE_QT_MIN}), libqt6network6 (>= ${QUORVANE_QT_MIN}), libqt6serialport6 (>= ${QUORVANE_QT_MIN})")
set(CPACK_STRIP_FILES ON)
include(CPack)
