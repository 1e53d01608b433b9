#!/usr/bin/env bash
# Installs what is missing, builds Orvinta and runs its tests.
#   scripts/test.sh [preset] [ctest arguments...]   (preset: default, asan, tsan)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PRESET="${1:-default}"
shift || true

bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
# CI builds with every compiler warning made an error.
configure_options=()
[ -n "${ORVINTA_WARNINGS_AS_ERRORS:-}" ] && configure_options+=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
cmake --preset "$PRESET" "${configure_options[@]}" >/dev/null
cmake --build --preset "$PRESET" -- -j"$(nproc)"
ctest --preset "$PRESET" -j"$(nproc)" "$@"
