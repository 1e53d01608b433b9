#!/usr/bin/env bash
# Renders the committed raster icons from orvinta.svg: the hicolor PNG sizes
# for Linux and Orvinta.icns for the macOS bundle. Run it after changing the
# drawing and commit the results; builds only copy them.
#   needs: rsvg-convert (librsvg2-bin), png2icns (icnsutils)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SVG="$HERE/orvinta.svg"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

for size in 16 24 32 48 64 128 256 512; do
    mkdir -p "$HERE/hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "$SVG" -o "$HERE/hicolor/${size}x${size}/apps/orvinta.png"
done

# The sizes an .icns holds as PNG; 1024 is the 512 one at double density.
for size in 16 32 48 128 256 512 1024; do
    rsvg-convert -w "$size" -h "$size" "$SVG" -o "$WORK/icon_$size.png"
done
png2icns "$HERE/../macos/Orvinta.icns" "$WORK"/icon_{16,32,48,128,256,512,1024}.png >/dev/null
