# Run by cpack between staging the installation and building the packages: what Debian asks of
# a package that a plain installation does not need. Manual pages and changelogs are compressed
# with gzip -9n (no name, no time stamp: the same input gives the same package), each package
# carries the Debian changelog, the service's example configuration also goes to
# /etc/quorvane, where the conffiles list names it, the lintian overrides say why a warning
# does not apply, and the programs lose the compiler's notes. Each component is staged in a directory of its own.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(quorvane_gzip file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed: ${rc}")
  endif()
endfunction()

# quorvane_stage(COMPONENT PACKAGE)
function(quorvane_stage component package)
  set(stage "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${stage}")
    return()
  endif()
  set(usr "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}")
  file(GLOB pages "${usr}/share/man/man*/*")
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$")
      quorvane_gzip("${page}")
    endif()
  endforeach()
  set(doc "${usr}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${CPACK_QUORVANE_DEBIAN_DIR}/changelog" "${doc}/changelog.Debian")
  quorvane_gzip("${doc}/changelog.Debian")
  file(MAKE_DIRECTORY "${usr}/share/lintian/overrides")
  file(COPY_FILE "${CPACK_QUORVANE_DEBIAN_DIR}/lintian-overrides"
       "${usr}/share/lintian/overrides/${package}")
  file(READ "${usr}/share/lintian/overrides/${package}" overrides)
  string(REPLACE "quorvane: " "${package}: " overrides "${overrides}")
  # What applies to one package alone.
  set(own "${CPACK_QUORVANE_DEBIAN_DIR}/${package}.lintian-overrides")
  if(EXISTS "${own}")
    file(READ "${own}" own_overrides)
    string(APPEND overrides "${own_overrides}")
  endif()
  file(WRITE "${usr}/share/lintian/overrides/${package}" "${overrides}")
  # The notes of the compiler's version are of no use in an installed program (as dh_strip
  # removes them).
  file(GLOB programs "${usr}/bin/*" "${usr}/sbin/*")
  foreach(program IN LISTS programs)
    execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${program}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "strip ${program} failed: ${rc}")
    endif()
  endforeach()
endfunction()

quorvane_stage(service quorvane)
quorvane_stage(window quorvane-window)
if(IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}/service")
  file(MAKE_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}/service/etc/quorvane")
  file(COPY_FILE "${CPACK_QUORVANE_CONF_EXAMPLE}"
       "${CPACK_TEMPORARY_DIRECTORY}/service/etc/quorvane/example.conf")
endif()
