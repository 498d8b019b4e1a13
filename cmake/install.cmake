# What `cmake --install` puts where. Every destination is relative to the install
# prefix (GNUInstallDirs), so `cmake --install BUILD --prefix STAGE` and
# `DESTDIR=STAGE cmake --install BUILD` both write only under STAGE. Components,
# each installable alone with `cmake --install BUILD --component NAME`:
#   daemons       volume_daemon and button_daemon in sbin/
#   systemd       their systemd units in SYSTEMD_UNIT_DIR
#   busybox-init  BusyBox init scripts S90volume_daemon, S90button_daemon in
#                 <sysconfdir>/init.d, for images without systemd; never installed
#                 by default
#   manpages      the daemons' manual pages (sections 8 and 5)
#   volume-tune   the installers' tuning tool in bin/ with a private copy of the
#                 preprocessing stand-in in <libdir>/speaker-daemons/ (the source
#                 package's private folder, as Debian names them), found through
#                 the tool's run path, and its manual page (not with DAEMONS_ONLY)
#   aec-standin   the stand-in for the vendor library libaec_bf_process.so in the
#                 library folder; installed by default only with
#                 -DINSTALL_VENDOR_STANDIN=ON (a device image ships the vendor's own)
# A plain `cmake --install` installs all but busybox-init (and aec-standin without
# INSTALL_VENDOR_STANDIN). The Debian packages (debian/) are cut from that.
#
# For a device's root file system configure with -DCMAKE_INSTALL_PREFIX=/ :
# GNUInstallDirs then puts the programs in usr/sbin and the manual pages in
# usr/share/man, and keeps the configuration folder etc/ at the top, so the stage
# is laid out like the image (docs/building.md).
include(GNUInstallDirs)

option(INSTALL_VENDOR_STANDIN "Also install the stand-in for the vendor preprocessing library by default" OFF)

install(TARGETS volume_daemon button_daemon RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemons)

if(TARGET volume_tune)
  # The tool runs on installers' computers, which have no vendor library: it
  # carries a copy of the stand-in of its own, out of the loader's search path, so
  # that it never shadows a vendor library and is never shadowed by one.
  set(VOLUME_TUNE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/speaker-daemons)
  set_target_properties(volume_tune PROPERTIES INSTALL_RPATH ${CMAKE_INSTALL_FULL_LIBDIR}/speaker-daemons)
  install(TARGETS volume_tune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT volume-tune)
  install(TARGETS aec_bf_process LIBRARY DESTINATION ${VOLUME_TUNE_LIBDIR} COMPONENT volume-tune)
endif()

# Not there when the vendor's own library is linked (USE_VENDOR_AEC).
get_target_property(aec_imported aec_bf_process IMPORTED)
if(NOT aec_imported)
  if(INSTALL_VENDOR_STANDIN)
    install(TARGETS aec_bf_process LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT aec-standin)
  else()
    install(TARGETS aec_bf_process LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT aec-standin
      EXCLUDE_FROM_ALL)
  endif()
endif()

# Relative to the prefix: lib/systemd/system under / is where Debian 12 and most
# images look (debian/rules gives it as an absolute path, which DESTDIR still
# stages); with the prefix /usr it is /usr/lib/systemd/system, which systemd reads too.
set(SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd units go (relative to the prefix, or absolute)")
# Units and init scripts name the daemons where they run on the device: in the
# configured prefix, whatever folder the install is staged in.
set(DAEMON_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(SERVICE_FILES_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
foreach(daemon volume_daemon button_daemon)
  configure_file(packaging/systemd/${daemon}.service.in ${SERVICE_FILES_DIR}/${daemon}.service @ONLY)
  configure_file(packaging/busybox/S90${daemon}.in ${SERVICE_FILES_DIR}/S90${daemon} @ONLY)
  install(FILES ${SERVICE_FILES_DIR}/${daemon}.service DESTINATION ${SYSTEMD_UNIT_DIR} COMPONENT systemd)
  install(PROGRAMS ${SERVICE_FILES_DIR}/S90${daemon} DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/init.d
    COMPONENT busybox-init EXCLUDE_FROM_ALL)
endforeach()
