# Cross build for the device's 64-bit ARM board with Debian's cross compiler
# (g++-aarch64-linux-gnu) and Debian's arm64 libraries, in either of two places:
#   - an arm64 sysroot made of Debian packages (scripts/lib/make-sysroot.sh; what CI
#     and scripts/cross-test.sh use, the build machine is left as it is):
#       cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DCROSS_SYSROOT=/var/cache/speaker-sysroot/...
#   - without CROSS_SYSROOT, the arm64 -dev packages installed beside the host's
#     through dpkg's multiarch (dpkg --add-architecture arm64).
# It is cmake/cross-toolchain.cmake with Debian's names filled in.
set(CROSS_PREFIX aarch64-linux-gnu- CACHE STRING "Cross tools' name prefix")
set(CROSS_LIBRARY_ARCHITECTURE aarch64-linux-gnu CACHE STRING "Multiarch folder of the sysroot")
# Without a sysroot the emulator takes the arm64 loader and libc of libc6:arm64 under
# / ("-L /"), never the second libc of the cross toolchain in /usr/aarch64-linux-gnu:
# mixing the two hangs a program in pthread_create. cross-toolchain.cmake picks
# "-L /" or "-L SYSROOT" by itself.
include("${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake")
