#!/usr/bin/env bash
# Retakes docs/screenshot.png: the real window under Xvfb after a search,
# with the real small model of scripts/prepare_model.py installed through the
# download button (scripts/drive_window.sh does the driving).
# ORVINTA_SCREENSHOT_MODEL=embeddinggemma takes it with EmbeddingGemma-300m
# instead (see scripts/prepare_model.py --model embeddinggemma).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
archive="$(python3 "$ROOT/scripts/prepare_model.py" --model "${ORVINTA_SCREENSHOT_MODEL:-minilm}" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["archive"])')"
shots="$(mktemp -d)"
trap 'rm -rf "$shots"' EXIT
ORVINTA_DRIVE_ARCHIVE="$archive" bash "$ROOT/scripts/drive_window.sh" "$ROOT/build" "$shots"
# The screen is 1024x768 with the 800x600 window at 100,100.
convert "$shots/05-search-results.png" -crop 800x600+100+100 +repage "$ROOT/docs/screenshot.png"
echo "screenshot: $ROOT/docs/screenshot.png"
