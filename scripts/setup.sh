#!/usr/bin/env bash
# Installs everything that building and testing Orvinta needs and prints
# nothing else when it is all there already. Safe to run again and again.
#
# Third-party builds and downloads live in $ORVINTA_CACHE (default
# ~/.cache/orvinta), outside the source tree, so a fresh clone reuses them.
#
#   ONNX Runtime  official prebuilt library (Maven artifact
#                 com.microsoft.onnxruntime:onnxruntime) with the C/C++ API
#                 headers of the same release (Debian's libonnxruntime-dev,
#                 from the Debian mirror in apt's sources, or from
#                 ORVINTA_DEBIAN_MIRROR when set). Skipped when ORT_ROOT
#                 names an installed copy, or on macOS (brew install
#                 onnxruntime).
#   libSQL        the C amalgamation of the libsql-ffi crate, compiled into a
#                 static library with our own options.
#   tokenizers    built by CMake through cargo (native/tokenizers-capi).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/debian_mirror.sh"
CACHE="${ORVINTA_CACHE:-$HOME/.cache/orvinta}"
mkdir -p "$CACHE"

log() { printf 'setup: %s\n' "$*" >&2; }

install_debian_packages() {
    local wanted=(cmake ninja-build g++ pkg-config ca-certificates unzip
        qt6-base-dev libgl-dev libpoppler-cpp-dev libcurl4-openssl-dev
        libzip-dev maven)
    # A runtime dependency of the window (the package recommends it too):
    # without a colour emoji font the status lines' marks show as empty boxes.
    wanted+=(fonts-noto-color-emoji)
    # Other scripts (fuzz/run.sh, scripts/package.sh) add their own packages here.
    read -r -a extra <<< "${ORVINTA_EXTRA_PACKAGES:-}"
    wanted+=("${extra[@]}")
    local missing=()
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        log "installing Debian packages: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
    if ! command -v cargo >/dev/null 2>&1; then
        log "cargo (the Rust toolchain, 1.75 or newer) is required: install it with rustup"
        exit 1
    fi
}

# Headers: Debian's libonnxruntime-dev from the current stable release, read
# with apt through a private list directory (the system's sources stay as
# they are) from the mirror the system's apt uses, its Release file checked
# against Debian's archive keyring. Library: the official build of the same
# release from Maven.
fetch_onnxruntime() {
    local marker
    marker="$(ls -d "$CACHE"/onnxruntime-*/.complete 2>/dev/null | head -n1 || true)"
    if [ -n "$marker" ]; then
        ORT_ROOT="$(dirname "$marker")"
        add_onnxruntime_notices
        return
    fi
    local mirror
    mirror="$(debian_mirror ORVINTA_DEBIAN_MIRROR)" || exit 1
    local work="$CACHE/onnxruntime-download"
    rm -rf "$work"
    mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/deb"
    cat > "$work/sources.list" <<LIST
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
LIST
    local apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
        -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work" -o "Dir::Cache::archives=$work/archives"
        -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
    log "fetching the ONNX Runtime headers"
    apt-get "${apt_opts[@]}" -qq update
    (cd "$work/deb" && apt-get "${apt_opts[@]}" -qq download libonnxruntime-dev)
    local deb
    deb="$(ls "$work"/deb/libonnxruntime-dev_*.deb)"
    local debian_version version
    debian_version="$(dpkg-deb -f "$deb" Version)"
    version="${debian_version%%+*}"
    version="${version%%-*}"
    dpkg-deb -x "$deb" "$work/headers"

    log "fetching the ONNX Runtime $version library"
    bash "$ROOT/scripts/with_progress.sh" "setup: fetching ONNX Runtime" \
        mvn -q -B --no-transfer-progress -Dstyle.color=never -Dmaven.repo.local="$CACHE/m2" dependency:get \
        -Dartifact="com.microsoft.onnxruntime:onnxruntime:$version" -Dtransitive=false >/dev/null
    local jar="$CACHE/m2/com/microsoft/onnxruntime/onnxruntime/$version/onnxruntime-$version.jar"
    local target="$CACHE/onnxruntime-$version"
    rm -rf "$target"
    mkdir -p "$target/include" "$target/lib"
    cp -r "$work/headers/usr/include/onnxruntime/." "$target/include/"
    unzip -q -o -j "$jar" "ai/onnxruntime/native/linux-x64/libonnxruntime.so" -d "$work/jar"
    cp "$work/jar/libonnxruntime.so" "$target/lib/libonnxruntime.so.$version"
    ln -sf "libonnxruntime.so.$version" "$target/lib/libonnxruntime.so.1"
    ln -sf "libonnxruntime.so.1" "$target/lib/libonnxruntime.so"
    echo "$version" > "$target/.complete"
    rm -rf "$work"
    ORT_ROOT="$target"
    add_onnxruntime_notices
}

# The notices of the code built into the library, which the Linux packages
# carry beside their copyright file: from the release's own archive.
add_onnxruntime_notices() {
    [ -f "$ORT_ROOT/ThirdPartyNotices.txt" ] && return
    local jar
    jar="$CACHE/m2/com/microsoft/onnxruntime/onnxruntime/$(cat "$ORT_ROOT/.complete")/onnxruntime-$(cat "$ORT_ROOT/.complete").jar"
    [ -f "$jar" ] && unzip -q -o -j "$jar" ThirdPartyNotices.txt -d "$ORT_ROOT" || true
}

build_libsql() {
    local manifest="$ROOT/native/libsql-source/Cargo.toml"
    local source
    source="$(cargo metadata --format-version 1 --manifest-path "$manifest" --locked 2>/dev/null |
        python3 -c 'import json,sys; d=json.load(sys.stdin); print(next(p["manifest_path"] for p in d["packages"] if p["name"]=="libsql-ffi"))')"
    source="$(dirname "$source")/bundled/src"
    local version
    version="$(basename "$(dirname "$(dirname "$source")")")"
    LIBSQL_ROOT="$CACHE/$version"
    [ -f "$LIBSQL_ROOT/.complete" ] && return
    log "compiling the libSQL amalgamation ($version): about a minute or two, once"
    rm -rf "$LIBSQL_ROOT"
    mkdir -p "$LIBSQL_ROOT/include" "$LIBSQL_ROOT/lib"
    # Serialized threading mode and URI file names; extension loading is off
    # because nothing in Orvinta loads extensions.
    bash "$ROOT/scripts/with_progress.sh" "setup: compiling libSQL" cc -std=c11 -O2 -fPIC -w \
        -DSQLITE_THREADSAFE=1 -DSQLITE_USE_URI=1 -DSQLITE_OMIT_LOAD_EXTENSION \
        -DSQLITE_ENABLE_API_ARMOR -DHAVE_USLEEP=1 -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1 \
        -c "$source/sqlite3.c" -o "$LIBSQL_ROOT/lib/sqlite3.o"
    ar rcs "$LIBSQL_ROOT/lib/liblibsql.a" "$LIBSQL_ROOT/lib/sqlite3.o"
    rm "$LIBSQL_ROOT/lib/sqlite3.o"
    cp "$source/sqlite3.h" "$LIBSQL_ROOT/include/"
    touch "$LIBSQL_ROOT/.complete"
}

case "$(uname -s)" in
    Linux)
        install_debian_packages
        if [ -z "${ORT_ROOT:-}" ]; then fetch_onnxruntime; fi
        ;;
    Darwin)
        command -v brew >/dev/null && brew list onnxruntime >/dev/null 2>&1 ||
            log "on macOS install the dependencies with: brew install qt onnxruntime poppler libzip rust"
        ;;
esac
build_libsql

# What CMake needs to find the cached builds.
cat > "$CACHE/deps.cmake" <<CMAKE
set(ORT_ROOT "${ORT_ROOT:-}" CACHE PATH "ONNX Runtime installation (include/, lib/)")
set(LIBSQL_ROOT "$LIBSQL_ROOT" CACHE PATH "libSQL static build (include/, lib/)")
set(ORVINTA_CARGO_TARGET_DIR "$CACHE/cargo-target" CACHE PATH "cargo's build directory")
CMAKE
