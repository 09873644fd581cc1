# Install rules and the two Debian packages (`make package`, or `cpack -G DEB`
# in the build folder): floekeep (the server with its service unit) and
# floesend (the client with its timer template). Paths below are relative to
# the install prefix, /usr for the packages.
include(GNUInstallDirs)

set(FLOE_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FLOE_DEB_RELEASE 1)
set(FLOE_DEB_VERSION "${PROJECT_VERSION}-${FLOE_DEB_RELEASE}")
# systemd looks for vendor units here on Debian 12 (/lib is /usr/lib there).
set(FLOE_SYSTEMD_UNIT_DIR lib/systemd/system)

install(TARGETS floekeep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT floekeep)
install(TARGETS floesend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT floesend)
install(FILES ${FLOE_PKG_DIR}/systemd/floekeep.service DESTINATION ${FLOE_SYSTEMD_UNIT_DIR} COMPONENT floekeep)
install(FILES ${FLOE_PKG_DIR}/systemd/floesend@.service ${FLOE_PKG_DIR}/systemd/floesend@.timer
        DESTINATION ${FLOE_SYSTEMD_UNIT_DIR} COMPONENT floesend)
install(FILES ${FLOE_PKG_DIR}/prometheus/floekeep-alerts.yml ${FLOE_PKG_DIR}/config/floekeep.env.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/floekeep COMPONENT floekeep)
install(FILES ${FLOE_PKG_DIR}/config/floesend.env.example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/floesend COMPONENT floesend)

# Each package's copyright, changelog (gzip -9n, as Debian wants it) and README.
set(FLOE_PKG_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${FLOE_PKG_DIR}/debian/changelog.in ${FLOE_PKG_OUT}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${FLOE_PKG_OUT}/changelog.Debian RESULT_VARIABLE gzip_rc)
if(NOT gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
# Each program's manual page (section 1, gzip -9n as lintian wants it) and
# its bash completion, which bash-completion loads by the command's name.
foreach(pkg floekeep floesend)
  execute_process(COMMAND gzip -9n -c ${FLOE_PKG_DIR}/man/${pkg}.1 OUTPUT_FILE ${FLOE_PKG_OUT}/${pkg}.1.gz
                  RESULT_VARIABLE gzip_rc)
  if(NOT gzip_rc EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page ${pkg}.1 failed")
  endif()
  install(FILES ${FLOE_PKG_OUT}/${pkg}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${pkg})
  install(FILES ${FLOE_PKG_DIR}/completion/${pkg}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT ${pkg})
endforeach()
# Manual pages and the changelog are made again when their sources change.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${FLOE_PKG_DIR}/man/floekeep.1 ${FLOE_PKG_DIR}/man/floesend.1 ${FLOE_PKG_DIR}/debian/changelog.in)
foreach(pkg floekeep floesend)
  install(FILES ${FLOE_PKG_DIR}/debian/copyright ${FLOE_PKG_OUT}/changelog.Debian.gz
                ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${pkg})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME floekeep)
set(CPACK_PACKAGE_VENDOR "floekeep developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "floekeep maintainers <maintainers@floekeep.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL floekeep floesend)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FLOE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_FLOEKEEP_PACKAGE_NAME floekeep)
set(CPACK_DEBIAN_FLOEKEEP_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_FLOEKEEP_PACKAGE_RECOMMENDS "zfsutils-linux")
set(CPACK_DEBIAN_FLOEKEEP_PACKAGE_SUGGESTS "prometheus")
set(CPACK_DEBIAN_FLOEKEEP_PACKAGE_CONTROL_EXTRA
    "${FLOE_PKG_DIR}/debian/floekeep/postinst;${FLOE_PKG_DIR}/debian/floekeep/prerm;${FLOE_PKG_DIR}/debian/floekeep/postrm")
set(CPACK_COMPONENT_FLOEKEEP_DESCRIPTION "ZFS snapshot backup server
floekeep receives zfs send streams from floesend clients over HTTP, admits
them against per-client quotas, stores them in an S3-compatible bucket or
with zfs recv on local pools, records them in SQLite and rotates old
snapshots. It has a JSON administration API, a browser console and
Prometheus metrics; a systemd service and alert rules are included.")

set(CPACK_DEBIAN_FLOESEND_PACKAGE_NAME floesend)
set(CPACK_DEBIAN_FLOESEND_PACKAGE_RECOMMENDS "zfsutils-linux")
set(CPACK_DEBIAN_FLOESEND_PACKAGE_CONTROL_EXTRA
    "${FLOE_PKG_DIR}/debian/floesend/postinst;${FLOE_PKG_DIR}/debian/floesend/postrm")
set(CPACK_COMPONENT_FLOESEND_DESCRIPTION "ZFS snapshot backup client for floekeep
floesend snapshots a local ZFS dataset and streams it, LZ4-compressed, to a
floekeep server as a full or incremental backup, then bookmarks the sent
snapshot as the base of the next one. A systemd timer template runs it
daily for each configuration in /etc/floesend.")

include(CPack)
