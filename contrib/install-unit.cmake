# Installs trevolo.service, run by `cmake --install` (make install) with CMAKE_INSTALL_PREFIX
# set to the prefix installed to. The unit goes where systemd finds it:
#   /usr, /usr/local   PREFIX/lib/systemd/system (both on systemd's search path)
#   any other prefix   /etc/systemd/system (the administrator's units), since systemd never
#                      looks below /opt or a home folder
#   TREVOLO_UNIT_DIR   when set (-DTREVOLO_SYSTEMD_UNIT_DIR=... at configure time)
# DESTDIR is honoured, as by every other install rule.
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
if(TREVOLO_UNIT_DIR)
  set(unit_dir "${TREVOLO_UNIT_DIR}")
elseif(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(unit_dir "${prefix}/lib/systemd/system")
else()
  set(unit_dir "/etc/systemd/system")
endif()

# Absolute folders for the unit's ExecStart and Documentation lines.
foreach(kind BIN DOC)
  if(IS_ABSOLUTE "${TREVOLO_${kind}DIR}")
    set(TREVOLO_${kind}_DIR "${TREVOLO_${kind}DIR}")
  else()
    set(TREVOLO_${kind}_DIR "${prefix}/${TREVOLO_${kind}DIR}")
  endif()
endforeach()

configure_file("${TREVOLO_UNIT_TEMPLATE}" "${TREVOLO_UNIT_STAGING}/trevolo.service" @ONLY)
file(INSTALL "${TREVOLO_UNIT_STAGING}/trevolo.service" DESTINATION "${unit_dir}")
message(STATUS "systemd unit: ${unit_dir}/trevolo.service, which runs ${TREVOLO_BIN_DIR}/trevolo")
message(STATUS "then: sudo systemctl daemon-reload && sudo systemctl enable --now trevolo")
