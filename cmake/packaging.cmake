# The Debian package (CPack DEB): the binaries, the systemd unit, the man pages,
# hithere-dumps' bash completion, the copyright file and the nginx sample sites.
# `make package` runs cpack in the release tree.

# The version and maintainer: packaging/metadata, read by cmake/metadata.cmake.

# Files that Debian wants compressed: the man page and the changelog.
set(HITHERE_PKG_GEN ${CMAKE_BINARY_DIR}/packaging)
configure_file(${HITHERE_PACKAGING_DIR}/hithere.8 ${HITHERE_PKG_GEN}/hithere.8 @ONLY)
configure_file(${HITHERE_PACKAGING_DIR}/hithere-dumps.1 ${HITHERE_PKG_GEN}/hithere-dumps.1 @ONLY)
add_custom_command(
  OUTPUT ${HITHERE_PKG_GEN}/hithere.8.gz ${HITHERE_PKG_GEN}/changelog.gz
  COMMAND gzip -9nc ${HITHERE_PKG_GEN}/hithere.8 > ${HITHERE_PKG_GEN}/hithere.8.gz
  COMMAND gzip -9nc ${HITHERE_PACKAGING_DIR}/changelog > ${HITHERE_PKG_GEN}/changelog.gz
  DEPENDS ${HITHERE_PKG_GEN}/hithere.8 ${HITHERE_PACKAGING_DIR}/changelog
  VERBATIM)
add_custom_command(
  OUTPUT ${HITHERE_PKG_GEN}/hithere-dumps.1.gz
  COMMAND gzip -9nc ${HITHERE_PKG_GEN}/hithere-dumps.1 > ${HITHERE_PKG_GEN}/hithere-dumps.1.gz
  DEPENDS ${HITHERE_PKG_GEN}/hithere-dumps.1
  VERBATIM)
add_custom_target(hithere_package_files ALL
  DEPENDS ${HITHERE_PKG_GEN}/hithere.8.gz ${HITHERE_PKG_GEN}/changelog.gz
          ${HITHERE_PKG_GEN}/hithere-dumps.1.gz)

include(GNUInstallDirs)
set(HITHERE_DOC ${CMAKE_INSTALL_DATADIR}/doc/hithere)
install(TARGETS hithere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${HITHERE_PACKAGING_DIR}/hithere.service DESTINATION /lib/systemd/system)
install(FILES ${HITHERE_PKG_GEN}/hithere.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(TARGETS hithere-dumps RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${HITHERE_PKG_GEN}/hithere-dumps.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${HITHERE_PACKAGING_DIR}/hithere-dumps.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME hithere-dumps)
install(FILES ${HITHERE_PACKAGING_DIR}/copyright ${HITHERE_PKG_GEN}/changelog.gz
        DESTINATION ${HITHERE_DOC})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../deploy/nginx/hithere.conf
        ${CMAKE_CURRENT_LIST_DIR}/../deploy/nginx/hithere-pool.conf
        DESTINATION ${HITHERE_DOC}/examples/nginx)
install(FILES ${HITHERE_PACKAGING_DIR}/logrotate DESTINATION /etc/logrotate.d RENAME hithere)
install(FILES ${HITHERE_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME hithere)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hithere)
set(CPACK_PACKAGE_VERSION ${HITHERE_VERSION})
set(CPACK_PACKAGE_CONTACT "${HITHERE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Not stripped: the log's stack traces name function, file and line from the
# binary's symbol table and line tables (see the lintian override).
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.x greeting page and request-echo service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "hithere listens on TCP port 65500 and shows exactly what clients and proxies
send: every path gets a greeting page, /api echoes its echostr parameter, and
every request is dumped in HTTP/1.1 wire form to standard output
(/var/log/hithere/requests.log under the packaged systemd unit), with
credentials redacted.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HITHERE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${HITHERE_PACKAGING_DIR}/debian/conffiles
  ${HITHERE_PACKAGING_DIR}/debian/postinst
  ${HITHERE_PACKAGING_DIR}/debian/prerm
  ${HITHERE_PACKAGING_DIR}/debian/postrm)
include(CPack)
