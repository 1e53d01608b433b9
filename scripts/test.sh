#!/usr/bin/env bash
# Installs what is missing, builds Orvinta and runs its tests.
#   scripts/test.sh [preset] [ctest arguments...]   (preset: default, asan, tsan)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PRESET="${1:-default}"
shift || true

bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -- -j"$(nproc)"
ctest --preset "$PRESET" -j"$(nproc)" "$@"
