# Run by cpack between staging the installation and building the package: what Debian asks of
# a package that a plain installation does not need. Manual pages and the changelog are
# compressed with gzip -9n (no name, no time stamp: the same input gives the same package), and
# the example configuration also goes to /etc/quorvane, where the conffiles list names it. The
# lintian overrides say why a warning does not apply.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(doc "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/quorvane")

function(quorvane_gzip file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed: ${rc}")
  endif()
endfunction()

file(GLOB pages "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man*/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    quorvane_gzip("${page}")
  endif()
endforeach()

file(COPY_FILE "${CPACK_QUORVANE_DEBIAN_DIR}/changelog" "${doc}/changelog.Debian")
quorvane_gzip("${doc}/changelog.Debian")

file(MAKE_DIRECTORY "${stage}/etc/quorvane")
file(COPY_FILE "${CPACK_QUORVANE_CONF_EXAMPLE}" "${stage}/etc/quorvane/example.conf")

file(MAKE_DIRECTORY "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
file(COPY_FILE "${CPACK_QUORVANE_DEBIAN_DIR}/lintian-overrides"
     "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides/quorvane")
