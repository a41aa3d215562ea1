# Installs trevolo.service, run by `cmake --install` (make install) with CMAKE_INSTALL_PREFIX
# set to the prefix installed to. Nothing is written outside DESTDIR/PREFIX unless asked:
#   TREVOLO_UNIT_DIR   when set (make install UNIT_DIR=..., or -DTREVOLO_SYSTEMD_UNIT_DIR=... at
#                      configure time): that folder, for example /etc/systemd/system; a unit
#                      already there is replaced, since the folder was named on purpose
#   otherwise          PREFIX/lib/systemd/system, which systemd searches for /usr and
#                      /usr/local; for any other prefix the message says how to link the unit
# DESTDIR is honoured, as by every other install rule.
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
if(TREVOLO_UNIT_DIR)
  set(unit_dir "${TREVOLO_UNIT_DIR}")
else()
  set(unit_dir "${prefix}/lib/systemd/system")
endif()

# Absolute folders for the unit's ExecStart and Documentation lines.
foreach(kind BIN DOC)
  if(IS_ABSOLUTE "${TREVOLO_${kind}DIR}")
    set(TREVOLO_${kind}_DIR "${TREVOLO_${kind}DIR}")
  else()
    set(TREVOLO_${kind}_DIR "${prefix}/${TREVOLO_${kind}DIR}")
  endif()
endforeach()
# Who the service runs as: a dynamic user for `make install`, the package's system user in the
# Debian package (whose scripts make the user and its state folder).
if(TREVOLO_UNIT_USER)
  set(TREVOLO_UNIT_USER_LINES "User=${TREVOLO_UNIT_USER}\nGroup=${TREVOLO_UNIT_USER}")
else()
  set(TREVOLO_UNIT_USER_LINES "DynamicUser=yes")
endif()

configure_file("${TREVOLO_UNIT_TEMPLATE}" "${TREVOLO_UNIT_STAGING}/trevolo.service" @ONLY)
file(INSTALL "${TREVOLO_UNIT_STAGING}/trevolo.service" DESTINATION "${unit_dir}")
message(STATUS "systemd unit: ${unit_dir}/trevolo.service, which runs ${TREVOLO_BIN_DIR}/trevolo")
if(TREVOLO_UNIT_DIR OR prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  message(STATUS "then: sudo systemctl daemon-reload && sudo systemctl enable --now trevolo")
else()
  # systemd does not look below other prefixes; `systemctl link` makes it known where it is.
  message(STATUS "then: sudo systemctl link ${unit_dir}/trevolo.service && sudo systemctl enable --now trevolo")
endif()
