# Installation and the Debian package. Programs, the plug-in and the documents go where
# their destinations say; the example configuration and the systemd unit are written by
# install-config.cmake at install time, so that `cmake --install --prefix P` and the package
# (prefix /usr) both get paths that fit where they were installed.
include(GNUInstallDirs)

install(TARGETS nshost tarnel-demo-backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A plug-in that web servers dlopen by path: no SONAME, so nothing takes it for a library
# to link with (and the package needs no ldconfig).
set_target_properties(tarnel_nsapi PROPERTIES NO_SONAME ON)
install(TARGETS tarnel_nsapi LIBRARY DESTINATION lib/tarnel)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/conf/static/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnel/static)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnel)
install(FILES ${CMAKE_SOURCE_DIR}/host/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnel
        RENAME nshost.md)
install(FILES ${CMAKE_SOURCE_DIR}/doc/configuration.md ${CMAKE_SOURCE_DIR}/doc/status-list.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnel/doc)
install(CODE "set(TARNEL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
              set(TARNEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
              set(TARNEL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
              set(PROJECT_VERSION \"${PROJECT_VERSION}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install-config.cmake)

# make deb: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "tarnel developers <tarnel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NSAPI 3.0 plug-in that forwards requests to servlet containers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tarnel is a plug-in for web servers that speak NSAPI 3.0. It forwards HTTP
requests to back-end application servers over the orx13, orx14 and orx12
protocols, with a balancer (sticky sessions, failover, recovery) and a status
console. The package holds the plug-in, nshost (a small NSAPI 3.0 web server
with a systemd unit), a demo back-end and an example configuration.")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The example configuration in /etc is the administrator's once installed.
set(TARNEL_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${TARNEL_CONFFILES}
     "/etc/tarnel/magnus.conf\n/etc/tarnel/obj.conf\n/etc/tarnel/workers.properties\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TARNEL_CONFFILES})
include(CPack)

# The package installed on this machine, served once and removed (root and dpkg; skipped
# otherwise). Sanitizer builds leave it out: it is about the files, not the code.
if(TARNEL_TESTS AND TARNEL_SANITIZE STREQUAL "")
  add_test(NAME package/deb COMMAND ${CMAKE_SOURCE_DIR}/packaging/deb-test ${CMAKE_BINARY_DIR})
  set_tests_properties(package/deb PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
