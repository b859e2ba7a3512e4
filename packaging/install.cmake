# Install layout, the systemd unit and the Debian package (cpack -G DEB). The package expects
# the front-end (frontend/build) and the API documentation (docs/) to be built: scripts/run,
# scripts/test and scripts/package build both first.
include(GNUInstallDirs)

set(TUNELARK_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(TUNELARK_SHARE_DIR ${CMAKE_INSTALL_FULL_DATADIR}/tunelark)
set(TUNELARK_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
set(TUNELARK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, under the install prefix")

configure_file(${CMAKE_CURRENT_LIST_DIR}/tunelark.service.in
               ${CMAKE_BINARY_DIR}/packaging/tunelark.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tunelark-backup.service.in
               ${CMAKE_BINARY_DIR}/packaging/tunelark-backup.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/env.example.in
               ${CMAKE_BINARY_DIR}/packaging/env.example @ONLY)
# The maintainer named in the package and its changelog: set it to your own when you build
# packages for others (scripts/package takes DEBFULLNAME and DEBEMAIL, as Debian's tools do).
set(TUNELARK_PACKAGE_MAINTAINER "tunelark maintainers <maintainers@users.noreply.c-seed-cc155747.example>"
    CACHE STRING "Maintainer of the Debian package, as Name <address>")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
               @ONLY)
# The changelog and the man pages go into the package compressed, as Debian wants them:
# gzip -9 without the file's name and time, so that two builds give the same bytes.
set(TUNELARK_MAN_PAGES tunelark.1 tunelark-admin.1 tunelark-import.1 tunelark-export.1)
set(compressed ${CMAKE_BINARY_DIR}/packaging/changelog)
foreach(page ${TUNELARK_MAN_PAGES})
  list(APPEND compressed ${CMAKE_CURRENT_LIST_DIR}/man/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/man/${page})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/gz)
foreach(source ${compressed})
  get_filename_component(name ${source} NAME)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/gz/${name}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in
               ${CMAKE_BINARY_DIR}/packaging/debian/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

install(TARGETS tunelark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/migrations/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tunelark/migrations
        FILES_MATCHING PATTERN "*.sql")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/frontend/build/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tunelark/frontend/build PATTERN ".sources" EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tunelark/docs
        PATTERN ".gitignore" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/data/img/placeholder.jpg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tunelark/img)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/packaging/env.example
              ${CMAKE_BINARY_DIR}/packaging/gz/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
              ${CMAKE_SOURCE_DIR}/apidocs/node_modules/redoc/bundles/redoc.standalone.js.LICENSE.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
list(TRANSFORM TUNELARK_MAN_PAGES PREPEND ${CMAKE_BINARY_DIR}/packaging/gz/ OUTPUT_VARIABLE man_pages)
list(TRANSFORM man_pages APPEND .gz)
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Backup and restore for the installed service: sudo -u tunelark .../scripts/backup -C
# /var/lib/tunelark ARCHIVE.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/backup ${CMAKE_SOURCE_DIR}/scripts/restore
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tunelark/scripts)
install(FILES ${CMAKE_SOURCE_DIR}/scripts/lib/backup.sh ${CMAKE_SOURCE_DIR}/scripts/lib/services.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tunelark/scripts/lib)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tunelark.service
              ${CMAKE_BINARY_DIR}/packaging/tunelark-backup.service
              ${CMAKE_CURRENT_LIST_DIR}/tunelark-backup.timer
        DESTINATION ${TUNELARK_SYSTEMD_UNIT_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tunelark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TUNELARK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted, multi-user music listening log")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tunelark records what its users listen to, sent by their players and services:\n"
    "the ListenBrainz, Last.fm 2.0 and Audioscrobbler 1.2 protocols, Jellyfin and\n"
    "multi-scrobbler webhooks, and polls of Navidrome and Spotify. It serves each\n"
    "account's history, charts and statistics through an HTTP API and a web\n"
    "front-end, and imports and exports whole histories.\n"
    "\n"
    "It keeps its data in MariaDB and uses Redis as a cache; the unit\n"
    "tunelark.service runs it confined as the user tunelark in /var/lib/tunelark.")
# The binary goes into the package stripped; its symbols and debug information into
# tunelark-dbgsym_VERSION_ARCH.ddeb beside it, found by the binary's build id
# (/usr/lib/debug/.build-id/), as Debian's dbgsym packages are.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# mariadb-client: mariadb-dump for scripts/backup and its timer, also with a remote database.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, mariadb-client, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(TUNELARK_TESTS)
  add_test(NAME PackageInstallTest
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(PackageInstallTest PROPERTIES TIMEOUT 300)
endif()
