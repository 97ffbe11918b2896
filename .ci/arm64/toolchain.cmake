# SPDX-License-Identifier: MIT
# The cross build for arm64 with Debian's cross compilers, against an arm64
# root file system given as CMAKE_SYSROOT (the one the arm64 stage runs the
# suite in, whose GoogleTest it links):
#
#   cmake --preset test -B build/arm64 --toolchain .ci/arm64/toolchain.cmake -DCMAKE_SYSROOT=DIR
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and packages are the arm64 machine's; the programs
# that the build runs (ninja, the compilers) are this one's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks in the arm64 system for its libraries' files, and gives
# their paths there as seen from here.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")

# The test programs are arm64 programs: they are asked for their tests where
# they run, by ctest on the arm64 machine, not here at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
