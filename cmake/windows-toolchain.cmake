# The whole program for Windows, cross-built with mingw-w64 against the static libraries that
# scripts/windows-deps.sh builds into a prefix:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
#         -DSETUP_INSTALLERS_WINDOWS_DEPS="$(scripts/windows-deps.sh)"
# Qt's own toolchain file sets up Qt (its host tools come from Debian's qt6-base-dev-tools) and
# chain-loads the mingw-w64 settings the rest of the project shares.
if(NOT SETUP_INSTALLERS_WINDOWS_DEPS)
    set(SETUP_INSTALLERS_WINDOWS_DEPS "$ENV{SETUP_INSTALLERS_WINDOWS_DEPS}")
endif()
if(NOT EXISTS "${SETUP_INSTALLERS_WINDOWS_DEPS}/lib/cmake/Qt6/qt.toolchain.cmake")
    message(FATAL_ERROR "SETUP_INSTALLERS_WINDOWS_DEPS must name the prefix that "
                        "scripts/windows-deps.sh prints (now: '${SETUP_INSTALLERS_WINDOWS_DEPS}')")
endif()
# try_compile runs this file again, in the same process: the environment carries the prefix.
set(ENV{SETUP_INSTALLERS_WINDOWS_DEPS} "${SETUP_INSTALLERS_WINDOWS_DEPS}")

list(APPEND CMAKE_FIND_ROOT_PATH "${SETUP_INSTALLERS_WINDOWS_DEPS}")
list(APPEND CMAKE_PREFIX_PATH "${SETUP_INSTALLERS_WINDOWS_DEPS}")
set(QT_CHAINLOAD_TOOLCHAIN_FILE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
include("${SETUP_INSTALLERS_WINDOWS_DEPS}/lib/cmake/Qt6/qt.toolchain.cmake")
