# The Debian package (make deb): trevolo_VERSION_ARCH.deb, built by CPack's DEB generator from
# the install rules, with the settings file as a conffile and maintainer scripts that make the
# system user and its state folder. Included only with -DTREVOLO_DEB=ON (and PREFIX /usr).

# The settings example becomes the settings file the unit reads; root only, since it holds the
# password and systemd reads it before it drops privileges. A conffile: an upgrade keeps the
# person's edits.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/trevolo.env.example DESTINATION /etc/trevolo
        RENAME trevolo.env PERMISSIONS OWNER_READ OWNER_WRITE)

set(deb_control ${CMAKE_BINARY_DIR}/debian-control)
file(MAKE_DIRECTORY ${deb_control})
file(WRITE ${deb_control}/conffiles "/etc/trevolo/trevolo.env\n")
foreach(script postinst prerm postrm)
  file(COPY ${PROJECT_SOURCE_DIR}/contrib/debian/${script} DESTINATION ${deb_control}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trevolo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local copy of your Garmin Connect activities")
set(CPACK_PACKAGE_DESCRIPTION
    "Trevolo signs in to Garmin Connect, keeps the FIT file of every activity and a summary row\n\
in SQLite, syncs at every full hour and on request, and serves an HTTP/JSON interface and a\n\
dashboard on port 8888.")
set(CPACK_PACKAGE_CONTACT "Trevolo developers <trevolo-developers@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries' packages are found by dpkg-shlibdeps; the rest is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates, tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${deb_control}/conffiles;${deb_control}/postinst;${deb_control}/prerm;${deb_control}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
