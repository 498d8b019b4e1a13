# One Debian package per architecture: `cpack` in a native build gives the host's
# (amd64) package, in the cross build (cmake/aarch64-linux-gnu.cmake) the arm64 one.
# The package installs under CMAKE_INSTALL_PREFIX, so configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a package in the Debian layout.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME speaker-daemons)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Speaker firmware team <firmware@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Volume regulation and Bluetooth LE button daemons of the network speaker")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The target's architecture, not the build machine's (CPack would ask dpkg).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# Named by hand: dpkg-shlibdeps would look up the build machine's libraries in a
# cross build, and the vendor library comes from no Debian package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6, libstdc++6, libgcc-s1, libhiredis0.14, libasound2, libcjson1, libiniparser1, libbluetooth3, libsndfile1, libsoxr0")

# Files under /etc are the administrator's: dpkg keeps local edits on upgrade.
set(conffiles "")
foreach(daemon volume_daemon button_daemon)
  string(APPEND conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d/S90${daemon}\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "${conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)

include(CPack)
