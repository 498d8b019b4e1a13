# What `cmake --install` puts where, in four components:
#   daemons       volume_daemon and button_daemon in sbin/, their systemd units, and
#                 their manual pages (sections 8 and 5)
#   volume-tune   the installers' tuning tool in bin/ with a private copy of the
#                 preprocessing stand-in in lib/<triplet>/speaker-daemons/ (the
#                 source package's private folder, as Debian names them), found
#                 through the tool's run path, and its manual page
#   aec-standin   the stand-in for the vendor library libaec_bf_process.so in the
#                 library folder (only with -DINSTALL_VENDOR_STANDIN=ON: a device
#                 image ships the vendor's own)
#   busybox-init  BusyBox init scripts in /etc/init.d for firmware images without
#                 systemd; never installed by default:
#                   cmake --install BUILD --component busybox-init
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for the device layout. The Debian
# packages (debian/) are cut from the first three.
include(GNUInstallDirs)

option(INSTALL_VENDOR_STANDIN "Also install the stand-in for the vendor preprocessing library" OFF)

install(TARGETS volume_daemon button_daemon RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemons)

# The tool runs on installers' computers, which have no vendor library: it carries
# a copy of the stand-in of its own, out of the loader's search path, so that it
# never shadows a vendor library and is never shadowed by one.
set(VOLUME_TUNE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/speaker-daemons)
set_target_properties(volume_tune PROPERTIES INSTALL_RPATH ${CMAKE_INSTALL_PREFIX}/${VOLUME_TUNE_LIBDIR})
install(TARGETS volume_tune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT volume-tune)
install(TARGETS aec_bf_process LIBRARY DESTINATION ${VOLUME_TUNE_LIBDIR} COMPONENT volume-tune)

if(INSTALL_VENDOR_STANDIN)
  install(TARGETS aec_bf_process LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT aec-standin)
endif()

# Debian 12 keeps units in /lib/systemd/system (debian/rules says so); other
# layouts put them under the prefix.
set(SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd units go (relative to the prefix, or absolute)")
# Units and init scripts name the daemons by the prefix configured here.
set(DAEMON_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(SERVICE_FILES_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
foreach(daemon volume_daemon button_daemon)
  configure_file(packaging/systemd/${daemon}.service.in ${SERVICE_FILES_DIR}/${daemon}.service @ONLY)
  configure_file(packaging/busybox/S90${daemon}.in ${SERVICE_FILES_DIR}/S90${daemon} @ONLY)
  install(FILES ${SERVICE_FILES_DIR}/${daemon}.service DESTINATION ${SYSTEMD_UNIT_DIR} COMPONENT daemons)
  install(PROGRAMS ${SERVICE_FILES_DIR}/S90${daemon} DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d
    COMPONENT busybox-init EXCLUDE_FROM_ALL)
endforeach()
