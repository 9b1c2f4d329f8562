# Cross build for 64-bit ARM Linux on a Debian machine of another
# architecture, the programs and tests run through user-mode emulation:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Needs the cross compiler (g++-aarch64-linux-gnu), qemu-user and the
# libraries of the arm64 architecture (dpkg --add-architecture arm64;
# libfmt-dev:arm64 zlib1g-dev:arm64 libbz2-dev:arm64 liblzma-dev:arm64
# libgtest-dev:arm64 libbenchmark-dev:arm64),
# as scripts/test-arm64.sh installs them. The arm64 libraries live in
# Debian's multiarch folders (/usr/lib/aarch64-linux-gnu, the loader at
# /lib/ld-linux-aarch64.so.1), where both the linker and the emulated loader
# find them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# ctest runs every test program through the emulator, and so does the build
# where it runs a program it made (test discovery, the notices text).
# QEMU_LD_PREFIX=/: the target's libraries are found at their own paths, so
# the emulator does no path translation. Debian's qemu-user translates every
# absolute path under a default prefix, behind a lock that a fork does not
# reset: a multithreaded program that starts a program (zq-prep running
# ffmpeg from several threads) could leave the child stuck on that lock
# before its exec, about one start in thirty.
# env by its full path: some tests run the programs with a PATH of their own.
find_program(ZQ_QEMU_AARCH64 qemu-aarch64 REQUIRED)
find_program(ZQ_ENV env REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZQ_ENV} QEMU_LD_PREFIX=/ ${ZQ_QEMU_AARCH64})

# Headers and CMake packages of the target come from the multiarch folders;
# programs (the compiler's helpers, gzip, node) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
