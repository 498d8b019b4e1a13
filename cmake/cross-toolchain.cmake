# Toolchain file for a cross build against any board sysroot: a GCC cross
# toolchain (its programs named PREFIXgcc, PREFIXg++, ...) and a folder holding the
# board's headers, libraries and pkg-config files. Nothing of the build machine's
# own libraries is searched. docs/building.md explains it step by step.
#
#   cmake -S . -B build-board -DCMAKE_TOOLCHAIN_FILE=cmake/cross-toolchain.cmake \
#     -DCROSS_PREFIX=/opt/board-toolchain/bin/aarch64-linux-gnu- \
#     -DCROSS_SYSROOT=/opt/board-sysroot
#
# Cache variables (set them with -D on the first configure; they stay in the cache):
#   CROSS_PREFIX          the tools' common name prefix, with a folder when the tools
#                         are not on PATH (required)
#   CROSS_SYSROOT         the board's root folder of headers and libraries; empty or
#                         "/" means the build machine's own root, for Debian
#                         multiarch (arm64 -dev packages installed beside the host's)
#   CROSS_PROCESSOR       CMAKE_SYSTEM_PROCESSOR (default: the first word of the
#                         prefix's file name, e.g. aarch64)
#   CROSS_LIBRARY_ARCHITECTURE  the multiarch folder name under usr/lib of a
#                         Debian-style sysroot (e.g. aarch64-linux-gnu); empty for
#                         sysroots with plain usr/lib (Buildroot, Yocto)
#   CROSS_EMULATOR        runs the board's programs on the build machine (tests);
#                         default, when qemu-user is there: BUILD/cross-emulator.sh,
#                         which runs qemu-PROCESSOR -L SYSROOT with LD_LIBRARY_PATH
#                         set to the sysroot's library folders (below)
#
# Another toolchain file may set these variables first and include this one
# (cmake/aarch64-linux-gnu.cmake does).
set(CROSS_PREFIX "${CROSS_PREFIX}" CACHE STRING "Cross tools' name prefix, e.g. /opt/tc/bin/aarch64-linux-gnu-")
set(CROSS_SYSROOT "${CROSS_SYSROOT}" CACHE PATH "The board's sysroot (empty or / for the build machine's own root)")
set(CROSS_LIBRARY_ARCHITECTURE "${CROSS_LIBRARY_ARCHITECTURE}" CACHE STRING
  "Multiarch folder of a Debian-style sysroot (usr/lib/<this>), or empty")
if(NOT CROSS_PREFIX)
  message(FATAL_ERROR "cross-toolchain.cmake: set CROSS_PREFIX, e.g. -DCROSS_PREFIX=aarch64-linux-gnu-")
endif()
get_filename_component(cross_tool_name "${CROSS_PREFIX}" NAME)
string(REGEX REPLACE "-.*" "" cross_default_processor "${cross_tool_name}")
set(CROSS_PROCESSOR "${cross_default_processor}" CACHE STRING "Target processor (CMAKE_SYSTEM_PROCESSOR)")

# try_compile projects (compiler checks) load this file again with a fresh cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  CROSS_PREFIX CROSS_SYSROOT CROSS_PROCESSOR CROSS_LIBRARY_ARCHITECTURE CROSS_EMULATOR)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${CROSS_PROCESSOR}")
set(CMAKE_C_COMPILER "${CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${CROSS_PREFIX}g++")

set(cross_root "${CROSS_SYSROOT}")
if(cross_root STREQUAL "/")
  set(cross_root "")
endif()

if(cross_root)
  if(NOT IS_DIRECTORY "${cross_root}")
    message(FATAL_ERROR "cross-toolchain.cmake: CROSS_SYSROOT ${cross_root} is not a folder")
  endif()
  # The compiler gets --sysroot; find_* and find_package look only inside it for
  # libraries, headers and package files, and only on the build machine for programs.
  set(CMAKE_SYSROOT "${cross_root}")
  set(CMAKE_FIND_ROOT_PATH "${cross_root}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

if(CROSS_LIBRARY_ARCHITECTURE)
  # find_library and find_package look in usr/lib/<multiarch> (and never in the
  # build machine's own multiarch folder).
  set(CMAKE_LIBRARY_ARCHITECTURE "${CROSS_LIBRARY_ARCHITECTURE}")
endif()

# pkg-config reads only the board's .pc files and puts the sysroot before the paths
# they give (-I/usr/include becomes -I<sysroot>/usr/include). Set in the
# environment of this CMake run, which FindPkgConfig's pkg-config inherits. Folders
# already in the caller's PKG_CONFIG_LIBDIR (a vendor's, a second staging area)
# come first and are kept; their files' paths, too, are taken as the sysroot's.
# PKG_CONFIG_PATH is emptied: it mostly holds the build machine's own folders.
set(cross_pc_dirs "")
if(CROSS_LIBRARY_ARCHITECTURE)
  list(APPEND cross_pc_dirs "${cross_root}/usr/lib/${CROSS_LIBRARY_ARCHITECTURE}/pkgconfig")
endif()
# Without a sysroot, /usr/lib/pkgconfig is the build machine's own.
if(cross_root OR NOT CROSS_LIBRARY_ARCHITECTURE)
  # usr/lib64: sysroots of 64-bit boards that keep their libraries there.
  list(APPEND cross_pc_dirs "${cross_root}/usr/lib64/pkgconfig" "${cross_root}/usr/lib/pkgconfig")
endif()
list(APPEND cross_pc_dirs "${cross_root}/usr/share/pkgconfig")
# This file is read again for every compiler check of the same run, with the
# variable already set: keeping each folder once makes that harmless.
string(REPLACE ":" ";" cross_pc_caller_dirs "$ENV{PKG_CONFIG_LIBDIR}")
list(PREPEND cross_pc_dirs ${cross_pc_caller_dirs})
list(REMOVE_DUPLICATES cross_pc_dirs)
list(JOIN cross_pc_dirs ":" cross_pc_libdir)
set(ENV{PKG_CONFIG_LIBDIR} "${cross_pc_libdir}")
set(ENV{PKG_CONFIG_PATH} "")
if(cross_root)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${cross_root}")
else()
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
endif()

# CTest and the tests' own child processes run the board's programs through the
# emulator; "-L" gives it the board's loader and libraries. qemu-user's -L falls
# back to the build machine's file for any path the sysroot lacks; a sysroot that
# ldconfig never ran in has no ld.so.cache, so the board's loader reads the build
# machine's, and with arm64 libraries installed here (dpkg multiarch) it loads
# those instead of the sysroot's. So the emulator is a small script in the build
# folder that also sets LD_LIBRARY_PATH to the sysroot's library folders, which the
# loader searches before any cache: after the caller's own LD_LIBRARY_PATH (a
# test puts another library first), which qemu's -E alone would replace.
if(NOT DEFINED CROSS_EMULATOR)
  find_program(cross_qemu "qemu-${CROSS_PROCESSOR}" NO_CACHE)
  if(cross_qemu AND cross_root)
    set(cross_lib_dirs "")
    # Only folders that hold libraries: the loader searches LD_LIBRARY_PATH before a
    # program's RUNPATH, and qemu takes a file the sysroot lacks from this machine, so
    # a folder the sysroot leaves empty (lib, usr/lib of a Debian-style one) would
    # let this machine's /usr/lib come before a library of the build.
    foreach(dir lib/${CROSS_LIBRARY_ARCHITECTURE} usr/lib/${CROSS_LIBRARY_ARCHITECTURE} lib64 usr/lib64 lib usr/lib)
      file(GLOB cross_dir_libs LIST_DIRECTORIES false "${cross_root}/${dir}/lib*.so*")
      if(NOT dir MATCHES "/$" AND cross_dir_libs)
        list(APPEND cross_lib_dirs "/${dir}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES cross_lib_dirs)
    list(JOIN cross_lib_dirs ":" cross_lib_path)
    set(cross_emulator_script "${CMAKE_BINARY_DIR}/cross-emulator.sh")
    file(WRITE "${cross_emulator_script}" "#!/bin/sh
# Runs a program of the board with the sysroot's loader and libraries (written by
# cmake/cross-toolchain.cmake).
exec '${cross_qemu}' -L '${cross_root}' -E \"LD_LIBRARY_PATH=\${LD_LIBRARY_PATH:+\$LD_LIBRARY_PATH:}${cross_lib_path}\" \"\$@\"
")
    file(CHMOD "${cross_emulator_script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CROSS_EMULATOR "${cross_emulator_script}")
  elseif(cross_qemu)
    set(CROSS_EMULATOR "${cross_qemu};-L;/")
  else()
    set(CROSS_EMULATOR "")
  endif()
endif()
set(CROSS_EMULATOR "${CROSS_EMULATOR}" CACHE STRING "Runs the board's programs here (a list), or empty")
if(CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_EMULATOR})
endif()
