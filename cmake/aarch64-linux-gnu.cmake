# Cross build for linux/arm64 with Debian's cross toolchain (crossbuild-essential-arm64)
# against the :arm64 development packages installed through multiarch
# (scripts/install-deps arm64): headers in /usr/include, libraries and their CMake
# and pkg-config files in /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The arm64 programs (the test discovery of GoogleTest, ctest) run under user-mode
# emulation, started explicitly: the machine need not have binfmt_misc. The
# loader and the libraries are the multiarch ones of the host's file system.
find_program(HITHERE_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HITHERE_QEMU_AARCH64})
# pkg-config (liburing) reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The Debian package's architecture (CPack DEB asks dpkg, which answers the host's).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
