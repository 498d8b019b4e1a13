# Cross build for the device's 64-bit ARM board on a Debian host with multiarch:
# g++-aarch64-linux-gnu and the arm64 -dev packages (./scripts/install-cross-deps.sh).
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the arm64 libraries and their CMake package files live under
# /usr/lib/aarch64-linux-gnu beside the host's. With the library architecture set,
# find_library and find_package (GTest, iniparser) look there and never in the
# host's /usr/lib/x86_64-linux-gnu; headers in /usr/include are shared by both.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config must read only the arm64 .pc files (hiredis, alsa, libcjson, bluez).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# CTest, gtest_discover_tests and the tests' own child processes run the aarch64
# binaries through qemu-user. "-L /" on purpose: the arm64 loader and libc come
# from libc6:arm64 under /, while /usr/aarch64-linux-gnu holds a second libc from
# the cross toolchain; mixing the two hangs a program in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /)
