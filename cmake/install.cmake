# What `cmake --install` puts on the device: both daemons in sbin/, volume_tune in
# bin/, a systemd unit and a BusyBox init script for each daemon, and on request
# the vendor-library stand-in.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for the device layout (/usr/sbin,
# /usr/lib/systemd/system, /etc/init.d); the unit and init files name the daemons by
# the prefix they were configured with.
include(GNUInstallDirs)

# The device ships the vendor's own libaec_bf_process.so; the stand-in built here
# (target aec_bf_process) is installed only for boards or images without it.
option(INSTALL_VENDOR_STANDIN "Also install the stand-in for the vendor preprocessing library" OFF)

install(TARGETS volume_daemon button_daemon RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The installers' tuning tool, beside the daemons.
install(TARGETS volume_tune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(INSTALL_VENDOR_STANDIN)
  if(TARGET aec_bf_process)
    install(TARGETS aec_bf_process
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      ARCHIVE EXCLUDE_FROM_ALL)
  else()
    message(WARNING "INSTALL_VENDOR_STANDIN is ON, but this tree builds no aec_bf_process target")
  endif()
endif()

set(DAEMON_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(SERVICE_FILES_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
foreach(daemon volume_daemon button_daemon)
  configure_file(packaging/systemd/${daemon}.service.in ${SERVICE_FILES_DIR}/${daemon}.service @ONLY)
  configure_file(packaging/init.d/S90${daemon}.in ${SERVICE_FILES_DIR}/S90${daemon} @ONLY)
  install(FILES ${SERVICE_FILES_DIR}/${daemon}.service DESTINATION lib/systemd/system)
  install(PROGRAMS ${SERVICE_FILES_DIR}/S90${daemon} DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d)
endforeach()
