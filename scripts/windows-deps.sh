#!/usr/bin/env bash
# Builds the libraries the Windows program links (Qt base, libcurl with Schannel, libarchive,
# liblzma, libbzip2; zlib comes from Debian's libz-mingw-w64-dev) with mingw-w64 from Debian's
# own source packages, static, into a prefix in the user's cache folder, and prints the prefix.
# The prefix also holds the header-only nlohmann/json and, for the tests, cpp-httplib, and the
# licences of everything the program bundles (licenses/).
#
#   prefix=$(scripts/windows-deps.sh)      # cold: minutes; already built: a second
#   JOBS=2 scripts/windows-deps.sh         # fewer parallel compile jobs (default: all cores)
#
# The source versions are those of the Linux build's packages installed on this machine, so both
# programs are built from the same code, Debian's patches included. The prefix is named after a
# hash of everything that changes the result: those versions, the cross compiler, mingw-w64's
# headers, Debian's zlib for mingw, the host's Qt tools, CMake, and this script with its
# toolchain file. Sources come through a private apt source list and lists folder; the system's
# apt configuration is never changed. Progress goes to standard error; each build's output goes to
# a log, shown when that build fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$root/cmake/windows-deps-toolchain.cmake
cache=${XDG_CACHE_HOME:-$HOME/.cache}/setup-installers
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
target=x86_64-w64-mingw32

say() { printf 'windows-deps: %s\n' "$*" >&2; }
die() {
    say "$*"
    exit 1
}

# --- what the result depends on -----------------------------------------------------------------
installed_version() { # the version of the source package an installed package was built from
    local version
    version=$(dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null) ||
        die "$1 is not installed (scripts/install-deps.sh test installs it)"
    printf '%s' "$version"
}
declare -A sources=(
    [qt6-base]=$(installed_version qt6-base-dev)
    [curl]=$(installed_version libcurl4-openssl-dev)
    [libarchive]=$(installed_version libarchive-dev)
    [xz-utils]=$(installed_version liblzma-dev)
    [bzip2]=$(installed_version libbz2-dev)
    [cpp-httplib]=$(installed_version libcpp-httplib-dev)
)
command -v $target-g++-posix >/dev/null || die "$target-g++-posix is missing (g++-mingw-w64-x86-64-posix)"
key_text=$(
    for name in "${!sources[@]}"; do printf 'source %s %s\n' "$name" "${sources[$name]}"; done | sort
    printf 'gcc %s\n' "$($target-gcc-posix -dumpfullversion) $(installed_version gcc-mingw-w64-x86-64-posix)"
    printf 'mingw-w64 %s\n' "$(installed_version mingw-w64-x86-64-dev)"
    printf 'zlib %s\n' "$(installed_version libz-mingw-w64-dev)"
    printf 'nlohmann-json %s\n' "$(installed_version nlohmann-json3-dev)"
    printf 'qt-host-tools %s\n' "$(installed_version qt6-base-dev-tools)"
    printf 'cmake %s\n' "$(cmake --version | head -n1)"
    sha256sum "${BASH_SOURCE[0]}" "$toolchain" | cut -d' ' -f1
)
key=$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache/windows-deps-$key

if [[ -f $prefix/.complete ]]; then
    printf '%s\n' "$prefix"
    exit 0
fi

# One build at a time per cache folder; a second caller waits and then finds the prefix.
mkdir -p "$cache"
exec 9>"$cache/windows-deps.lock"
flock 9
if [[ -f $prefix/.complete ]]; then
    printf '%s\n' "$prefix"
    exit 0
fi

work=$cache/windows-deps-$key.work
rm -rf "$work" "$prefix"
mkdir -p "$work/logs" "$prefix/share"
# Qt's own toolchain file names the one Qt was built with: that one lives in the prefix too.
cp "$toolchain" "$prefix/share/windows-deps-toolchain.cmake"
toolchain=$prefix/share/windows-deps-toolchain.cmake
logs=$work/logs
started=$SECONDS

# run LOG COMMAND...: runs quietly; on failure shows the end of the log and stops.
run() {
    local log=$logs/$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        say "failed: $*"
        say "last lines of $log:"
        tail -n 60 "$log" >&2
        exit 1
    fi
}

# --- sources ----------------------------------------------------------------------------------
say "fetching sources: $(for n in "${!sources[@]}"; do printf '%s=%s ' "$n" "${sources[$n]}"; done)"
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/src"
{
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main"
} >"$apt_dir/sources.list"
apt_options=(
    -o Dir::Etc::SourceList="$apt_dir/sources.list"
    -o Dir::Etc::SourceParts=-
    -o Dir::State::Lists="$apt_dir/lists"
    -o Dir::Cache="$apt_dir/cache"
    -o Debug::NoLocking=1
)
run apt.log apt-get "${apt_options[@]}" update
# The Linux build's exact version, or else (the mirror keeps only the newest revisions) the newest
# Debian revision of the same upstream version.
pick_version() {
    local name=$1 wanted=$2 upstream=${2%-*} best="" version
    while read -r version; do
        [[ $version == "$wanted" ]] && { printf '%s' "$wanted"; return; }
        [[ ${version%-*} == "$upstream" ]] || continue
        if [[ -z $best ]] || dpkg --compare-versions "$version" gt "$best"; then best=$version; fi
    done < <(apt-cache "${apt_options[@]}" showsrc --only-source "$name" 2>>"$logs/apt.log" |
        sed -n 's/^Version: //p')
    [[ -n $best ]] || die "no source of $name $upstream on the mirror"
    printf '%s' "$best"
}
for name in "${!sources[@]}"; do
    version=$(pick_version "$name" "${sources[$name]}")
    [[ $version == "${sources[$name]}" ]] ||
        say "$name ${sources[$name]} is no longer on the mirror: building $version"
    key_text+=$'\n'"built $name $version"
    (cd "$work/src" && run apt.log apt-get "${apt_options[@]}" source "$name=$version")
done
source_dir() { # the unpacked folder of a source package
    local dirs=("$work/src/$1"-*/)
    [[ -d ${dirs[0]} ]] || die "no unpacked source for $1"
    printf '%s' "${dirs[0]%/}"
}

cmake_build() { # cmake_build NAME SOURCE_DIR [CMAKE OPTIONS...]
    local name=$1 src=$2
    shift 2
    say "building $name"
    run "$name.log" cmake -S "$src" -B "$work/build-$name" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
        -DBUILD_SHARED_LIBS=OFF "$@"
    run "$name.log" cmake --build "$work/build-$name" -j"$jobs"
    run "$name.log" cmake --install "$work/build-$name"
}

# --- bzip2: a handful of C files, no CMake project ----------------------------------------------
say "building bzip2"
bz=$(source_dir bzip2)
mkdir -p "$work/build-bzip2" "$prefix/include" "$prefix/lib"
bz_objects=()
for file in blocksort huffman crctable randtable compress decompress bzlib; do
    run bzip2.log $target-gcc-posix -O2 -D_FILE_OFFSET_BITS=64 -c "$bz/$file.c" \
        -o "$work/build-bzip2/$file.o"
    bz_objects+=("$work/build-bzip2/$file.o")
done
run bzip2.log $target-ar rcs "$prefix/lib/libbz2.a" "${bz_objects[@]}"
cp "$bz/bzlib.h" "$prefix/include/"

# --- xz: liblzma only ---------------------------------------------------------------------------
cmake_build xz "$(source_dir xz-utils)" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF

# --- libarchive -------------------------------------------------------------------------------
# CMake's ZLIB_WINAPI check runs a program, which crashes this CMake when cross-compiling: an
# emulator that always fails answers it. POSIX_REGEX_LIB=NONE: no libgcc regex on Windows.
cmake_build libarchive "$(source_dir libarchive)" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/bin/false -DPOSIX_REGEX_LIB=NONE \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON -DENABLE_CNG=ON \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF \
    -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_ZSTD=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF \
    -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
    -DENABLE_INSTALL=ON -DENABLE_WERROR=OFF
# libarchive always builds a DLL as well: keep only the static library, under the name that
# CMake's FindLibArchive looks for.
rm -f "$prefix/lib/libarchive.dll.a" "$prefix/bin/libarchive.dll"
mv "$prefix/lib/libarchive_static.a" "$prefix/lib/libarchive.a"

# --- libcurl with Schannel (the Windows certificate store and TLS) -------------------------------
cmake_build curl "$(source_dir curl)" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_UNICODE=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_STATIC_CRT=OFF

# --- Qt base: Core, Gui, Widgets and Test -------------------------------------------------------
# The host tools (moc, uic, rcc) are Debian's, of the same version. Debian's source has no
# wintab, hence no tablet events; DirectWrite 3 needs Direct2D, which is off. OpenGL is off as an
# input ("no"): turning its features off one by one leaves dynamic OpenGL on, which the Windows
# platform plugin then fails to compile.
cmake_build qtbase "$(source_dir qt6-base)" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DINPUT_opengl=no -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF \
    -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_freetype=OFF -DFEATURE_fontconfig=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF \
    -DFEATURE_glib=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF \
    -DFEATURE_tabletevent=OFF

# --- header-only libraries -----------------------------------------------------------------------
# nlohmann/json as Debian installs it, with its CMake package (its paths are relative). Debian's
# cpp-httplib header is split from a compiled library; the tests take the single header from its
# source instead.
mkdir -p "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
cp "$(source_dir cpp-httplib)/httplib.h" "$prefix/include/"

# --- licences of what the program bundles ---------------------------------------------------------
mkdir -p "$prefix/licenses"
for name in qt6-base curl libarchive xz-utils bzip2; do
    cp "$(source_dir "$name")/debian/copyright" "$prefix/licenses/$name.copyright"
done
cp /usr/share/doc/nlohmann-json3-dev/copyright "$prefix/licenses/nlohmann-json.copyright"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/licenses/zlib.copyright"
printf '%s\n' "$key_text" >"$prefix/key.txt"

touch "$prefix/.complete"
rm -rf "$work"
say "built in $((SECONDS - started)) s with $jobs jobs: $prefix"
printf '%s\n' "$prefix"
