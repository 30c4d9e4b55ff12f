# Cross build of the Windows-only units with Debian's mingw-w64 (x86-64), run under Wine.
#   cmake -S . -B build-windows-units -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-toolchain.cmake
# It needs nothing but the cross compiler: only the platform units and their tests
# (SETUP_INSTALLERS_PLATFORM_ONLY). The whole program is built with windows-toolchain.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

set(SETUP_INSTALLERS_PLATFORM_ONLY ON CACHE BOOL "Build only the platform units and their tests")
