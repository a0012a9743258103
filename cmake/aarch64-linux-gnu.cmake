# Cross-building for arm64 on a Debian machine of another architecture, with
# Debian's cross tool chain (g++-aarch64-linux-gnu) and the arm64 libraries
# installed beside the machine's own (dpkg --add-architecture arm64; then
# zlib1g-dev:arm64, libboost1.81-dev:arm64, libgtest-dev:arm64). CMake finds
# those under /usr/lib/aarch64-linux-gnu by the library architecture below.
#
# The programs built run here under user-mode emulation: qemu-user-static,
# registered with binfmt_misc (make deps-image does both). The emulator is
# also named to CMake, so that the test discovery and ctest run the arm64
# test programs through it even where binfmt_misc is not set up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
