#!/usr/bin/env bash
# Builds the release packages into build/packages/: on Linux a .tar.gz and a
# .deb, on macOS a .dmg, each with a .sha256 beside it.
#
#   scripts/package.sh [CMake options...]
#
# The options go to the configure step, e.g. the packager's endpoints:
#   scripts/package.sh -DORVINTA_DEFAULT_MODEL_URL=https://...
# (the model address carries an access token: it ends up in the executable,
# so pass it here, never in a committed file).
#
# Environment: ORVINTA_PACKAGE_BUILD_DIR (default build-package) is the build
# tree, ORVINTA_JOBS the number of parallel compile jobs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORVINTA_PACKAGE_BUILD_DIR:-$ROOT/build-package}"
OUT="$ROOT/build/packages"
JOBS="${ORVINTA_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 4)}"

log() { printf 'package: %s\n' "$*" >&2; }

# The .deb's Depends come from dpkg-shlibdeps (dpkg-dev), which CPack runs on
# the files that `file` reports as ELF.
ORVINTA_EXTRA_PACKAGES="dpkg-dev file" bash "$ROOT/scripts/setup.sh"

# Debian's own compiler and linker flags, with every hardening feature
# (stack protector, fortified functions, full RELRO and immediate binding).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DBUILD_TESTING=OFF -DORVINTA_BUILD_BENCHMARKS=OFF "$@" >/dev/null
cmake --build "$BUILD" -- -j"$JOBS"

rm -rf "$OUT"
mkdir -p "$OUT"
(cd "$BUILD" && cpack -B "$OUT")
rm -rf "$OUT/_CPack_Packages"

log "packages in ${OUT#"$ROOT"/}:"
(cd "$OUT" && ls -l) >&2
