#!/usr/bin/env bash
# Checks that the C++ sources of src/, tests/, bench/ and fuzz/ are laid out
# as .clang-format says, names the files that are not and says how to fix
# them; CI runs it first (.ci/run).
#   scripts/check_format.sh          check; exits with 1 when a file differs
#   scripts/check_format.sh --fix    lay every file out in place (what the
#                                    format target runs)
# The files are git's: tracked ones and new ones not ignored, so build
# directories never count. The layout is clang-format 14's (Debian 12's);
# CLANG_FORMAT names another binary.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

log() { printf 'check_format: %s\n' "$*" >&2; }

fix=false
case "${1:-}" in
    "") ;;
    --fix) fix=true ;;
    *)
        log "usage: scripts/check_format.sh [--fix]"
        exit 2
        ;;
esac

if [ -n "${CLANG_FORMAT:-}" ] && ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
    log "CLANG_FORMAT names $CLANG_FORMAT, which was not found"
    exit 1
fi
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
# Installed the way scripts/setup.sh installs Debian packages.
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
    if ! command -v apt-get >/dev/null 2>&1; then
        log "clang-format was not found; install it (macOS: brew install clang-format)"
        exit 1
    fi
    log "installing Debian packages: clang-format"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-format >/dev/null
fi

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    log "the files to check come from git: run this in a git checkout"
    exit 1
fi
files=()
while IFS= read -r -d '' file; do
    # A tracked file deleted from the work tree is no longer there to check.
    [ -f "$file" ] && files+=("$file")
done < <(git ls-files -z --cached --others --exclude-standard -- \
    'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')

differing=()
for file in "${files[@]}"; do
    "$CLANG_FORMAT" --dry-run --Werror --style=file "$file" >/dev/null 2>&1 || differing+=("$file")
done

if ((${#differing[@]} == 0)); then
    exit 0
fi
if $fix; then
    for file in "${differing[@]}"; do
        "$CLANG_FORMAT" -i --style=file "$file"
        log "laid out $file"
    done
    exit 0
fi
log "${#differing[@]} of ${#files[@]} C++ files are not laid out as .clang-format says:"
printf '  %s\n' "${differing[@]}" >&2
# The first lines of what would change, so that a CI log shows it.
for file in "${differing[@]}"; do
    "$CLANG_FORMAT" --style=file "$file" | diff -u --label "$file" --label "$file (laid out)" "$file" - || true
done | head -n 200 >&2 || true
log "fix them with: cmake --build --preset default --target format"
log "          (or: scripts/check_format.sh --fix); tables that read better"
log "          as written go between // clang-format off and // clang-format on"
log "($("$CLANG_FORMAT" --version | head -n 1); the layout is clang-format 14's, Debian 12's)"
exit 1
