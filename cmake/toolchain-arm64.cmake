# Cross build for the board (Debian 12, arm64) on an amd64 Debian 12 machine: Debian's cross
# compiler, the arm64 libraries from the root that scripts/setup-arm64 makes, and the host's own
# code generators (moc, uic, rcc, protoc), which must match the root's library versions.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The root lives outside the source tree so that every checkout of the machine shares it.
if(DEFINED ENV{BREVAKT_ARM64_SYSROOT} AND NOT "$ENV{BREVAKT_ARM64_SYSROOT}" STREQUAL "")
  set(BREVAKT_ARM64_SYSROOT "$ENV{BREVAKT_ARM64_SYSROOT}")
else()
  set(BREVAKT_ARM64_SYSROOT /opt/brevakt-sysroot-arm64)
endif()
if(NOT EXISTS "${BREVAKT_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/cmake/Qt6/Qt6Config.cmake")
  message(FATAL_ERROR "No arm64 root at ${BREVAKT_ARM64_SYSROOT}: run scripts/setup-arm64 first")
endif()
# try_compile projects see only what is listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BREVAKT_ARM64_SYSROOT)

set(CMAKE_SYSROOT "${BREVAKT_ARM64_SYSROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and package files come from the root only; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${BREVAKT_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's build tools run on the host; the root's own arm64 copies cannot.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BREVAKT_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${BREVAKT_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${BREVAKT_ARM64_SYSROOT}/usr/share/pkgconfig")

# Built programs (the tests, and gtest_discover_tests listing them) run under qemu-user; -L makes
# it load the arm64 dynamic linker and libraries from the root. The programs a test starts reach
# qemu through binfmt_misc (scripts/setup-arm64), which finds the root in QEMU_LD_PREFIX. qemu
# shows the root's files in place of the host's for most calls but not for faccessat, by which Qt
# looks for its plugin folder, so that folder is named in the root.
find_program(BREVAKT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${BREVAKT_QEMU_AARCH64};-L;${BREVAKT_ARM64_SYSROOT}"
  "-E;QEMU_LD_PREFIX=${BREVAKT_ARM64_SYSROOT}"
  "-E;QT_PLUGIN_PATH=${BREVAKT_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/qt6/plugins")
