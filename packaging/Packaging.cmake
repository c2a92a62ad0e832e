# What an installation holds besides the binaries (each target installs itself): the desktop
# entry, the systemd unit template for running the service with an example configuration and
# an example drop-in, the manual pages, and the settings of the Debian packages (cpack -G DEB).
# Two components: the service (the service's program, the tools, the unit, the settings) needs
# no graphical library; the window (the desktop program and its entry) comes on top of it.

install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)

# The unit names the service's program by its full path, which is known only when installing:
# cpack installs under its own prefix, not the one configured.
set(QUORVANE_UNIT ${CMAKE_BINARY_DIR}/packaging/quorvane@.service)
install(CODE "
  set(QUORVANE_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvane@.service.in\" \"${QUORVANE_UNIT}\" @ONLY)
")
install(FILES ${QUORVANE_UNIT} DESTINATION lib/systemd/system)
# Every setting with its default, to copy to /etc/quorvane/NAME.conf; and a drop-in for the
# unit that admits only chosen UDP clients.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvane.conf.example
              ${CMAKE_CURRENT_LIST_DIR}/quorvane-ipaccess.conf.example
              ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane-window COMPONENT window)
# Bash completion, one file under each program's name, where bash-completion looks for it: the
# window's with the window.
set(QUORVANE_COMPLETIONS ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
foreach(program quorvaned quorvane-sim quorvane-send)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/bash-completion/quorvane
          DESTINATION ${QUORVANE_COMPLETIONS} RENAME ${program})
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/bash-completion/quorvane
        DESTINATION ${QUORVANE_COMPLETIONS} COMPONENT window)
# For Prometheus and Grafana: alert rules and a dashboard for the metrics of --metrics.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvane-alerts.yml
              ${CMAKE_CURRENT_LIST_DIR}/quorvane-grafana-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quorvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quorvaned.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quorvane.conf.5
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane maintainers <maintainers@quorvane.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quorvane.org")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# One package a component: quorvane for a server, quorvane-window beside it on a desktop.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service window)
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME quorvane)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME quorvane-window)
# The synopsis of both is the project's description, which cpack puts in front of these; each
# line here is indented by cpack.
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
    "Relays requests from UDP clients (port 3776) to the devices on one RS-485
serial bus, one at a time, and sends each device's reply frame back. It runs
as a systemd service, one instance per bus (quorvane@NAME, settings in
/etc/quorvane/NAME.conf), and needs no graphical library.
Comes with a device simulator (quorvane-sim) and a command-line client
(quorvane-send).")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
    "The operator window of the Quorvane gateway: four traffic counters, a debug
log with hex traces, the clients' statistics and a few controls. Without a
display it runs as the service does.")
# A packaging revision of its own, so the package carries the Debian changelog of a package
# that is not native to Debian. packaging/debian/changelog names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog QUORVANE_CHANGELOG_TOP LIMIT_COUNT 1)
set(QUORVANE_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
if(NOT QUORVANE_CHANGELOG_TOP MATCHES "^quorvane \\(${QUORVANE_DEB_VERSION}\\) ")
  message(WARNING "packaging/debian/changelog: the newest entry is not ${QUORVANE_DEB_VERSION}")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries each package's programs link, and the versions they need, as dpkg-shlibdeps
# finds them; the window's package needs the service's of the same version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "quorvane (= ${QUORVANE_DEB_VERSION})")
set(CPACK_STRIP_FILES ON)
# The example in /etc/quorvane is a conffile: dpkg keeps an administrator's changes to it.
# The maintainer scripts reload systemd and restart running gateways after an upgrade.
set(QUORVANE_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    "${QUORVANE_DEBIAN_DIR}/conffiles;${QUORVANE_DEBIAN_DIR}/postinst;${QUORVANE_DEBIAN_DIR}/prerm;${QUORVANE_DEBIAN_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What Debian asks of the staged trees that a plain installation does not need: compressed
# manual pages, the compressed changelog and the copyright in each package, the example in /etc
# (see DebStage.cmake).
set(CPACK_QUORVANE_DEBIAN_DIR ${QUORVANE_DEBIAN_DIR})
set(CPACK_QUORVANE_CONF_EXAMPLE ${CMAKE_CURRENT_LIST_DIR}/quorvane.conf.example)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebStage.cmake)
include(CPack)
