#!/usr/bin/env bash
# Installs what is missing, builds Orvinta and starts it. Arguments go to
# the application (Qt's own options, e.g. -platform offscreen).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
cmake --preset default >/dev/null
cmake --build --preset default --target orvinta -- -j"$(nproc)"
exec "$ROOT/build/bin/orvinta" "$@"
