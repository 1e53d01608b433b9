#!/usr/bin/env bash
# Proves the .deb. First its contents, as a distribution checks them:
# lintian, Debian's own checker, reports no error; the package has its
# copyright file and changelog, recommends xdg-utils (opening a hit runs
# xdg-open), keeps nothing but the link /usr/bin/orvinta in /usr/bin (the
# executable lies in /usr/lib/orvinta with version.json and the PDF reader's
# helper beside it, and finds ONNX Runtime below it), has no maintainer
# scripts, and its description and metainfo promise no download size. Then, on a clean Debian system: installs it with apt into a
# throw-away root (so its Depends must resolve from Debian alone), asks
# `orvinta --version` and `--help`, starts Orvinta there, closes its window
# the way a window manager does and expects exit status 0, then removes the
# package again. The desktop entry and the metainfo as installed are checked
# with desktop-file-validate and appstreamcli.
#
#   sudo scripts/check_package.sh [--contents-only] [path/to/orvinta_*.deb]
#
# --contents-only stops after the checks of the contents (CI runs that).
#
# Default package: the one in build/packages/ (scripts/package.sh).
# Environment: ORVINTA_CHECK_SUITE (default bookworm, the release the package
# was built on), ORVINTA_CHECK_MIRROR (default: the Debian mirror in this
# machine's apt sources). The base root is made once with debootstrap and
# cached as a tarball in $ORVINTA_CACHE/check-root, together with the
# packages apt fetched, so later runs need little network.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/debian_mirror.sh"
CACHE="${ORVINTA_CACHE:-$HOME/.cache/orvinta}/check-root"
SUITE="${ORVINTA_CHECK_SUITE:-bookworm}"
APP_ID="app.orvinta.Orvinta"
TITLE="Orvinta v1.0.0"
UPDATE_URL="http://127.0.0.1:9/version.json"

log() { printf 'check: %s\n' "$*" >&2; }
fail() { printf 'check: FAILED: %s\n' "$*" >&2; exit 1; }

CONTENTS_ONLY=""
if [ "${1:-}" = "--contents-only" ]; then
    CONTENTS_ONLY=1
    shift
fi
DEB="${1:-}"
if [ -z "$DEB" ]; then
    DEB="$(ls -t "$ROOT"/build/packages/orvinta_*.deb 2>/dev/null | head -n1 || true)"
    [ -n "$DEB" ] || fail "no package in build/packages: run scripts/package.sh first"
fi
[ -f "$DEB" ] || fail "$DEB: no such file"
DEB="$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")"
ARCH="$(dpkg --print-architecture)"

tools=(lintian:lintian)
[ -n "$CONTENTS_ONLY" ] ||
    tools+=(debootstrap:debootstrap desktop-file-validate:desktop-file-utils appstreamcli:appstream)
missing=()
for tool in "${tools[@]}"; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if ((${#missing[@]})); then
    [ "$(id -u)" -eq 0 ] || fail "needs root to install ${missing[*]}"
    log "installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- the contents, as a distribution checks them ------------------------------
CONTENTS="$(mktemp -d "${TMPDIR:-/tmp}/orvinta-contents.XXXXXX")"
trap 'rm -rf "$CONTENTS"' EXIT
dpkg-deb -x "$DEB" "$CONTENTS/root"

# lintian prints every finding; an error fails the check. (It warns when run
# as root, which changes nothing of what it reports.)
log "lintian $(basename "$DEB"):"
lintian_status=0
lintian --fail-on error --display-info "$DEB" >"$CONTENTS/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$CONTENTS/lintian.log" | sed 's/^/  | /' >&2 || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports an error (or could not run: status $lintian_status)"
log "lintian: no error"

# Debian's copyright file, naming what the package carries besides Orvinta.
copyright="$CONTENTS/root/usr/share/doc/orvinta/copyright"
[ -f "$copyright" ] && [ ! -L "$copyright" ] || fail "no /usr/share/doc/orvinta/copyright"
for carried in "ONNX Runtime" "libSQL" "tokenizers 0." "/usr/share/common-licenses/Apache-2.0"; do
    grep -qF "$carried" "$copyright" || fail "the copyright file does not name $carried"
done
[ -f "$CONTENTS/root/usr/share/doc/orvinta/changelog.gz" ] || fail "no /usr/share/doc/orvinta/changelog.gz"
log "copyright file and changelog present"

# Opening a hit runs xdg-open.
recommends="$(dpkg-deb -f "$DEB" Recommends)"
case ", $recommends," in
*", xdg-utils,"*) ;;
*) fail "the package does not recommend xdg-utils: Recommends: $recommends" ;;
esac

# /usr/bin holds programs only: the link to the executable, whose real
# directory holds version.json and the PDF reader's helper (the executable
# looks for both in its own directory, which the kernel names by the link's
# target).
in_bin="$(cd "$CONTENTS/root/usr/bin" && ls -A)"
[ "$in_bin" = "orvinta" ] || fail "/usr/bin holds more than the orvinta link: $(echo $in_bin)"
[ -L "$CONTENTS/root/usr/bin/orvinta" ] || fail "/usr/bin/orvinta is not a link"
target="$(readlink "$CONTENTS/root/usr/bin/orvinta")"
[ "$target" = "../lib/orvinta/orvinta" ] || fail "/usr/bin/orvinta points to $target, not ../lib/orvinta/orvinta"
for beside in orvinta version.json orvinta-pdf-text; do
    [ -f "$CONTENTS/root/usr/lib/orvinta/$beside" ] || fail "no $beside in /usr/lib/orvinta"
done
[ -x "$CONTENTS/root/usr/lib/orvinta/orvinta-pdf-text" ] || fail "/usr/lib/orvinta/orvinta-pdf-text is not executable"
log "/usr/bin/orvinta links to /usr/lib/orvinta/orvinta, with version.json and orvinta-pdf-text beside it"

# ONNX Runtime is the package's own, found through the executable's RUNPATH
# in the package's private directory; no other program links it, so the
# package needs no maintainer scripts (they would only run ldconfig).
ort="$(ldd "$CONTENTS/root/usr/lib/orvinta/orvinta" | awk '/libonnxruntime/ { print $3 }')"
case "$ort" in
"$CONTENTS/root/usr/lib/orvinta/"*) ;;
*) fail "the executable does not find ONNX Runtime in the package: ${ort:-not found}" ;;
esac
scripts="$(dpkg-deb --ctrl-tarfile "$DEB" | tar -t | sed 's|^\./||' | grep -E '^(pre|post)(inst|rm)$' || true)"
[ -z "$scripts" ] || fail "the package has maintainer scripts: $(echo $scripts)"
log "ONNX Runtime found in ${ort#"$CONTENTS/root"}; no maintainer scripts"

# The model is not in the package: neither its description nor its
# metainfo may promise a download of some size that the package cannot make.
metainfo="$CONTENTS/root/usr/share/metainfo/$APP_ID.metainfo.xml"
description="$(dpkg-deb -f "$DEB" Description)"
for text in "$description" "$(cat "$metainfo")"; do
    ! grep -qiE '[0-9] ?(MB|MiB|GB)\b' <<<"$text" || fail "a download size is promised: $(grep -iE '[0-9] ?(MB|MiB|GB)\b' <<<"$text")"
    grep -qF -- "--install-model" <<<"$text" || grep -qi "download" <<<"$text" ||
        fail "the text does not say how the model is got: $text"
done
log "description and metainfo promise no download size"

if [ -n "$CONTENTS_ONLY" ]; then
    log "the contents pass"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mount)"
rm -rf "$CONTENTS"
trap - EXIT

# --- the base root, made once -----------------------------------------------
mkdir -p "$CACHE/archives"
BASE="$CACHE/$SUITE-$ARCH.tar.gz"
if [ ! -f "$BASE" ]; then
    MIRROR="$(debian_mirror ORVINTA_CHECK_MIRROR)" || exit 1
    # The security archive as apt has it beside that mirror; otherwise, or
    # for a mirror given by hand, the one beside it by Debian's layout.
    if [ -n "${ORVINTA_CHECK_MIRROR:-}" ] || ! security="$(debian_archive_uri security)"; then
        security="${MIRROR%/debian}/debian-security"
    fi
    log "making the $SUITE base root with debootstrap (once) from $MIRROR"
    staging="$(mktemp -d /var/tmp/orvinta-base.XXXXXX)"
    if ! debootstrap --variant=minbase --arch="$ARCH" "$SUITE" "$staging/root" "$MIRROR" >"$staging/log" 2>&1; then
        tail -n 20 "$staging/log" >&2
        rm -rf --one-file-system "$staging"
        fail "debootstrap"
    fi
    cat > "$staging/root/etc/apt/sources.list" <<LIST
deb $MIRROR $SUITE main
deb $MIRROR $SUITE-updates main
deb $security $SUITE-security main
LIST
    rm -rf "$staging/root/var/cache/apt/archives/"*.deb
    tar --numeric-owner -czf "$BASE.part" -C "$staging/root" .
    mv "$BASE.part" "$BASE"
    rm -rf --one-file-system "$staging"
fi

# --- a fresh root from it, torn down on any exit ------------------------------
WORK="$(mktemp -d /var/tmp/orvinta-check.XXXXXX)"
CHROOT="$WORK/root"
mounts=()

mounted_below() { awk -v root="$CHROOT" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo; }

cleanup() {
    local status=$?
    # Whatever still runs inside the root (a hung application, Xvfb).
    local proc
    for proc in /proc/[0-9]*; do
        if [ "$(readlink "$proc/root" 2>/dev/null)" = "$CHROOT" ]; then
            kill -KILL "${proc#/proc/}" 2>/dev/null || true
        fi
    done
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
    done
    if [ -n "$(mounted_below)" ]; then
        log "still mounted, left in place: $(mounted_below | tr '\n' ' ')"
    else
        rm -rf --one-file-system "$WORK"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$CHROOT"
tar --numeric-owner -xzf "$BASE" -C "$CHROOT"
mount -t proc proc "$CHROOT/proc" && mounts+=("$CHROOT/proc")
mount --bind /dev "$CHROOT/dev" && mounts+=("$CHROOT/dev")
cp -L /etc/resolv.conf "$CHROOT/etc/resolv.conf"
# No service is started from inside the root.
printf '#!/bin/sh\nexit 101\n' > "$CHROOT/usr/sbin/policy-rc.d"
chmod +x "$CHROOT/usr/sbin/policy-rc.d"
# Packages fetched by earlier runs.
cp -n "$CACHE/archives/"*.deb "$CHROOT/var/cache/apt/archives/" 2>/dev/null || true

in_root() { chroot "$CHROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
apt_in_root() { in_root DEBIAN_FRONTEND=noninteractive apt-get -qq -o Dpkg::Use-Pty=0 "$@"; }
keep_archives() { cp -n "$CHROOT/var/cache/apt/archives/"*.deb "$CACHE/archives/" 2>/dev/null || true; }

# --- install: Depends alone, no recommended packages -------------------------
log "installing $(basename "$DEB") into a clean $SUITE root"
cp "$DEB" "$CHROOT/tmp/"
apt_in_root update
apt_in_root install -y --no-install-recommends "/tmp/$(basename "$DEB")" >"$WORK/install.log" 2>&1 ||
    { tail -n 30 "$WORK/install.log" >&2; fail "apt could not install the package"; }
keep_archives
log "installed: $(in_root dpkg-query -W -f='${Package} ${Version}, ${Installed-Size} KiB' orvinta)"
log "Depends: $(in_root dpkg-query -W -f='${Depends}' orvinta)"

# The recommended packages exist in the release, and a colour emoji font is
# among them: without one the status lines' marks show as empty boxes.
recommends="$(in_root dpkg-query -W -f='${Recommends}' orvinta)"
log "Recommends: $recommends"
case ", $recommends," in
*", fonts-noto-color-emoji,"*) ;;
*) fail "the package does not recommend a colour emoji font (fonts-noto-color-emoji)" ;;
esac
# shellcheck disable=SC2046 # one package name per word
apt_in_root install --simulate -y $(printf '%s\n' "$recommends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//; /^$/d' | tr '\n' ' ') \
    >"$WORK/recommends.log" 2>&1 ||
    { tail -n 20 "$WORK/recommends.log" >&2; fail "a recommended package cannot be installed from $SUITE"; }

# ldd is given the executable's real path: it takes $ORIGIN from the path it
# is given, while a program started through the link has it from the kernel,
# which names the real file (orvinta --version below starts it that way).
unresolved="$(in_root ldd /usr/lib/orvinta/orvinta | grep 'not found' || true)"
[ -z "$unresolved" ] || fail "unresolved libraries: $unresolved"
ort="$(in_root ldd /usr/lib/orvinta/orvinta | awk '/libonnxruntime/ { print $3 }')"
log "ONNX Runtime resolves to $ort"

# Started through the link, the executable finds version.json beside its
# real self; --help names nothing that the package does not hold.
version="$(in_root /usr/bin/orvinta --version 2>&1)" || fail "orvinta --version failed: $version"
[ "$version" = "Orvinta $(dpkg-deb -f "$DEB" Version)" ] || fail "orvinta --version says \"$version\""
log "orvinta --version: $version"
help="$(in_root /usr/bin/orvinta --help 2>&1)" || fail "orvinta --help failed: $help"
! grep -q "scripts/" <<<"$help" || fail "orvinta --help points at a script the package does not hold: $(grep "scripts/" <<<"$help")"

# The PDF reader's helper beside the executable reads a PDF (its xref left
# for the reader to rebuild) with the limits the application gives it.
printf '%%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources <</Font <</F1 4 0 R>>>> /Contents 5 0 R>> endobj\n4 0 obj <</Type /Font /Subtype /Type1 /BaseFont /Helvetica>> endobj\n5 0 obj <</Length 40>> stream\nBT /F1 12 Tf 72 720 Td (installed) Tj ET\nendstream endobj\ntrailer <</Root 1 0 R>>\n%%%%EOF\n' \
    >"$CHROOT/tmp/check.pdf"
pdf_text="$(in_root sh -c '/usr/lib/orvinta/orvinta-pdf-text 10 1024 1048576 $$ </tmp/check.pdf; echo "status $?"' 2>&1)"
[ "$pdf_text" = "$(printf 'installed\nstatus 0')" ] || fail "orvinta-pdf-text did not read a PDF: $pdf_text"
log "orvinta-pdf-text reads a PDF"

# --- first start, headless: no start-up failure within ten seconds -----------
log "starting orvinta with QT_QPA_PLATFORM=offscreen"
mkdir -p "$CHROOT/tmp/home-offscreen"
set +e
in_root HOME=/tmp/home-offscreen QT_QPA_PLATFORM=offscreen ORVINTA_UPDATE_URL="$UPDATE_URL" \
    timeout 10 /usr/bin/orvinta >"$WORK/offscreen.log" 2>&1
status=$?
set -e
[ "$status" -eq 124 ] || { cat "$WORK/offscreen.log" >&2; fail "orvinta ended at start with status $status"; }
[ -f "$CHROOT/tmp/home-offscreen/.local/share/Orvinta/orvinta.db" ] ||
    fail "no database in the XDG data directory"
log "still running after 10 s; database in ~/.local/share/Orvinta"

# --- start on an X server and close the window: exit status 0 ----------------
log "installing an X server and tools into the root"
apt_in_root install -y --no-install-recommends xvfb xauth xdotool x11-utils python3-xlib >"$WORK/x11.log" 2>&1 ||
    { tail -n 30 "$WORK/x11.log" >&2; fail "apt could not install the X tools"; }
keep_archives

# What a window manager's close button sends: WM_DELETE_WINDOW by
# WM_PROTOCOLS. There is no window manager under Xvfb, so this does it.
cat > "$CHROOT/tmp/close_window.py" <<'PY'
import sys
from Xlib import X, display, protocol

d = display.Display()
window = d.create_resource_object("window", int(sys.argv[1]))
event = protocol.event.ClientMessage(
    window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
    data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
window.send_event(event, event_mask=X.NoEventMask)
d.sync()
PY
cat > "$CHROOT/tmp/start_and_close.sh" <<SH
#!/bin/sh
mkdir -p "\$HOME"
/usr/bin/orvinta &
app=\$!
( sleep 60; kill -KILL \$app ) 2>/dev/null &
watchdog=\$!
window=\$(timeout 30 xdotool search --sync --onlyvisible --name '^${TITLE//./\\.}\$' | head -n1)
if [ -z "\$window" ]; then
    echo "no window titled '$TITLE'" >&2
    kill -KILL \$app
else
    xprop -id "\$window" WM_CLASS
    sleep 2
    python3 /tmp/close_window.py "\$window"
fi
wait \$app
status=\$?
kill \$watchdog 2>/dev/null
echo "exit status \$status"
exit \$status
SH
log "starting orvinta under Xvfb and closing its window"
set +e
in_root HOME=/tmp/home-x11 ORVINTA_UPDATE_URL="$UPDATE_URL" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24" sh /tmp/start_and_close.sh >"$WORK/x11-run.log" 2>&1
status=$?
set -e
sed 's/^/  | /' "$WORK/x11-run.log" >&2
[ "$status" -eq 0 ] || fail "orvinta ended with status $status after its window was closed"
wm_class="$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' "$WORK/x11-run.log")"
startup_class="$(sed -n 's/^StartupWMClass=//p' "$CHROOT/usr/share/applications/$APP_ID.desktop")"
[ "$wm_class" = "$startup_class" ] ||
    fail "the window's class \"$wm_class\" is not the desktop entry's StartupWMClass \"$startup_class\""
log "window closed: exit status 0; its class $wm_class matches StartupWMClass"

# --- the installed desktop files ----------------------------------------------
desktop-file-validate "$CHROOT/usr/share/applications/$APP_ID.desktop" || fail "desktop-file-validate"
log "desktop-file-validate: no errors"
appstreamcli validate --no-net "$CHROOT/usr/share/metainfo/$APP_ID.metainfo.xml" >"$WORK/appstream.log" 2>&1 ||
    { cat "$WORK/appstream.log" >&2; fail "appstreamcli validate"; }
log "appstreamcli validate: $(tail -n1 "$WORK/appstream.log")"
for icon in scalable/apps/orvinta.svg 16x16/apps/orvinta.png 48x48/apps/orvinta.png 512x512/apps/orvinta.png; do
    [ -f "$CHROOT/usr/share/icons/hicolor/$icon" ] || fail "icon $icon missing"
done

# --- removal leaves nothing of ours --------------------------------------------
apt_in_root purge -y orvinta >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log" >&2; fail "apt purge"; }
for path in /usr/bin/orvinta /usr/lib/orvinta /usr/share/doc/orvinta "/usr/share/applications/$APP_ID.desktop"; do
    [ ! -e "$CHROOT$path" ] || fail "$path left behind after purge"
done
log "purged cleanly"
log "all checks passed"
