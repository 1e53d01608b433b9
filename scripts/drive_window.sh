#!/usr/bin/env bash
# Drives the built application in a real X window the way a user does, end to
# end: on a private X server, with a fresh home directory (so the model is
# missing), it presses the download button against a loopback server that
# serves the test model, closes the "Download Complete" box, types a folder of
# a few documents into the directory field, indexes it, searches it, reads
# the status and result texts back through the clipboard and checks them, and
# double-clicks the first hit (the desktop's opener is a stand-in that notes
# the address it was given, so nothing is started), walks to the third hit
# with Down, Down and opens it with Return, starts indexing a folder
# of thousands of notes and, while that run goes on, closes the window as a
# window manager does, expecting the process to end with exit status 0. A
# screenshot is saved at each stage. Before the good download, one of a model
# that does not load must fail and leave the button (refuse_unloadable_model).
# On the way it reads the window as a
# screen reader does, through the accessibility bus (AT-SPI, on a private
# D-Bus session): the fields and text areas speak their own names, and the
# results area shows the best hit at its top after the search (and again
# after Ctrl+Home), and names the current hit while the keys walk the hits;
# and it checks in the screenshots that the status lines'
# colour emoji ("💡", "✅") show as colour glyphs, not as empty boxes.
# Last it starts the application again: the folder indexed last is offered
# in the directory field (kept in a settings file of mode 600), and with the
# keyboard alone Ctrl+L, a folder and Return index it, Ctrl+F, a query and
# Return search it, and Ctrl+Q ends it.
#
#   scripts/drive_window.sh [build_dir] [screenshot_dir]
#
# build_dir defaults to build/ (it holds bin/orvinta and bin/version.json);
# screenshots go to screenshot_dir, else $ORVINTA_DRIVE_SHOTS, else
# build_dir/drive-screenshots. Every wait has a time-out: the first step that
# fails ends the run with a message and a non-zero status.
set -Eeuo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HELPERS="$ROOT/scripts/drive"
BUILD="$(cd "${1:-$ROOT/build}" 2>/dev/null && pwd)" || { echo "drive: FAILED: no build directory ${1:-$ROOT/build}" >&2; exit 1; }
SHOTS="${2:-${ORVINTA_DRIVE_SHOTS:-$BUILD/drive-screenshots}}"
APP="$BUILD/bin/orvinta"
TITLE="Orvinta v1.0.0"
# python3-xlib is a Debian package: use Debian's interpreter, whatever
# python3 comes first on PATH.
PYTHON=/usr/bin/python3

STARTED_NS="$(date +%s%N)"
elapsed() { printf '%5.1fs' "$(( ($(date +%s%N) - STARTED_NS) / 1000000 ))e-3"; }
log() { printf 'drive: [%s] %s\n' "$(elapsed)" "$*" >&2; }
fail() {
    printf 'drive: FAILED: %s\n' "$*" >&2
    exit 1
}

# --- tools ------------------------------------------------------------------
missing=()
for p in xvfb xdotool xclip imagemagick python3-xlib dbus at-spi2-core python3-pyatspi; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    log "installing Debian packages: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ -x "$APP" ] || fail "$APP is missing: build it first (scripts/run.sh, or cmake --build --preset default)"
[ -f "$BUILD/bin/version.json" ] || fail "no version.json beside $APP"

# --- everything temporary lives in WORK and ends with the script -------------
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvinta-drive.XXXXXX")"
XVFB_PID=""
DBUS_PID=""
SERVER_PID=""
APP_PID=""
WATCHER_PID=""
EVENTS_PID=""

cleanup() {
    local status=$?
    trap - EXIT ERR
    if [ "$status" -ne 0 ]; then
        if [ -s "$WORK/xdotool.log" ]; then
            echo "drive: the last complaints of xdotool:" >&2
            tail -n 5 "$WORK/xdotool.log" | sed 's/^/  | /' >&2
        fi
        if [ -s "$WORK/app.log" ]; then
            echo "drive: the application's output:" >&2
            sed 's/^/  | /' "$WORK/app.log" >&2
        fi
        if [ -s "$WORK/server.log" ]; then
            echo "drive: requests to the loopback server:" >&2
            sed 's/^/  | /' "$WORK/server.log" >&2
        fi
    fi
    local pid
    for pid in "$APP_PID" "$EVENTS_PID" "$SERVER_PID" "$DBUS_PID" "$XVFB_PID"; do
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in "$WATCHER_PID" "$SERVER_PID" "$DBUS_PID" "$XVFB_PID"; do
        [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Any other command that fails ends the run here, with the reason when the
# application has gone away under the driver.
on_error() {
    if [ -n "$APP_PID" ]; then
        sleep 0.5
        [ ! -f "$WORK/app.status" ] || fail "the application ended (exit status $(cat "$WORK/app.status"))"
    fi
    fail "line $1: $2"
}
trap 'on_error "$LINENO" "$BASH_COMMAND"' ERR

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every tenth of a second
# until it succeeds; fails the run after SECONDS, or at once when the
# application has ended.
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$(($(date +%s) + seconds))
    until "$@"; do
        if [ -n "$APP_PID" ] && [ -f "$WORK/app.status" ]; then
            fail "the application ended (exit status $(cat "$WORK/app.status")) while waiting for $what"
        fi
        [ "$(date +%s)" -lt "$deadline" ] || fail "no $what within $seconds s"
        sleep 0.1
    done
}

xdo() { timeout 10 xdotool "$@" 2>>"$WORK/xdotool.log"; }
# visible TITLE_REGEX: the id of a shown window of that title, or nothing.
visible() { { xdo search --onlyvisible --name "$1" 2>/dev/null || true; } | head -n1; }
has_line() { [ -s "$1" ] && [ "$(tail -c1 "$1")" = "" ]; }

# The message boxes that must not appear on this road. A box's text cannot
# be copied on Linux, but the status area's last line tells what went wrong
# (a failed download's error, for one): it is read once the box is closed
# with Escape (which answers "No" to a question, so no browser opens).
no_stray_box() {
    local title box last=""
    for title in "Download Failed" "Download Canceled" "Not Ready" "Update Available" "File Not Found"; do
        box="$(visible "^$title\$")"
        [ -n "$box" ] || continue
        if [ -n "${STATUS_ROW:-}" ]; then
            xdo windowfocus --sync "$box" && xdo key Escape && sleep 0.5
            xdo windowfocus --sync "$WIN" && read_area "$STATUS_ROW" &&
                last="; the status area ends with \"$(tail -n1 "$WORK/copied")\""
        fi
        fail "\"$title\" box appeared$last"
    done
}

shot() {
    mkdir -p "$SHOTS"
    # Lets the last change reach the screen.
    sleep 0.4
    timeout 20 import -window root "$SHOTS/$1.png" || fail "screenshot $1"
    log "screenshot $1.png"
}

# --- the X server -----------------------------------------------------------
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
wait_until 15 "X server" has_line "$WORK/display"
export DISPLAY=":$(cat "$WORK/display")"
log "X server on $DISPLAY"

# --- the model archive, the update manifest and the server for both ---------
mkdir -p "$WORK/www" "$WORK/home" "$WORK/runtime" "$WORK/docs"
chmod 700 "$WORK/runtime"
# ORVINTA_DRIVE_ARCHIVE names a real model archive to use instead of the
# fixture (served at full speed: pacing a real model would take minutes).
# A real model takes longer to unpack, load and run (EmbeddingGemma: seconds
# per step on a busy machine), so the waits that depend on it are longer.
PACE=0.15
MODEL_WAIT=1
if [ -n "${ORVINTA_DRIVE_ARCHIVE:-}" ]; then
    cp "$ORVINTA_DRIVE_ARCHIVE" "$WORK/www/model.zip"
    PACE=0
    MODEL_WAIT=6
else
"$PYTHON" - "$ROOT/tests/fixtures/model/good" "$WORK/www/model.zip" <<'PY'
import sys, zipfile
model, archive = sys.argv[1:]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
    out.write(model + "/onnx/model_q4.onnx", "onnx/model_q4.onnx")
    out.write(model + "/tokenizer.json", "tokenizer.json")
PY
fi
# The running version again: no update to offer.
printf '{"version": "1.0.0", "url": "http://127.0.0.1/none"}\n' > "$WORK/www/version.json"
# Paced so that the progress dialog stays up for a second or so.
"$PYTHON" "$HELPERS/serve.py" "$WORK/www" "$WORK/port" --pace "$PACE" >/dev/null 2>"$WORK/server.log" &
SERVER_PID=$!
wait_until 10 "loopback HTTP server" has_line "$WORK/port"
SERVER="http://127.0.0.1:$(cat "$WORK/port")"

# A few documents about distinct topics, and one file that is not text. Their
# hits run below the results area, so that where it is scrolled tells.
cat > "$WORK/docs/sea.txt" <<'TXT'
Sailing across the open sea: trimming the mainsail, reading the wind,
tacking upwind and keeping the boat on course through the waves.
Charts, tides and the harbour lights guide the way home.
TXT
cat > "$WORK/docs/bread.md" <<'TXT'
# Baking bread
Knead flour, water, yeast and salt into a dough, let it rise, shape the
loaf and bake it in a hot oven until the crust is golden.
Let the loaf cool before slicing it.
TXT
cat > "$WORK/docs/garden.txt" <<'TXT'
Growing tomatoes: rich soil, compost, steady watering and pruning the
vines through the summer.
Pick them ripe and red in late August.
TXT
printf '\x89PNG\r\n\x1a\n' > "$WORK/docs/picture.png"
TEXT_FILES=(sea.txt bread.md garden.txt)
# Enough notes that a run over them is still going when the window closes.
MANY=5000
mkdir -p "$WORK/many"
for ((i = 0; i < MANY; i++)); do
    printf 'note %d about the sea, bread and gardens\n' "$i" > "$WORK/many/note$i.txt"
done

# The desktop's opener, as the application finds it on PATH: a stand-in that
# notes each address, so that opening a hit starts no real application (and
# a run under Xvfb never waits for one).
mkdir -p "$WORK/bin"
cat > "$WORK/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >> "$WORK/opened"
SH
chmod +x "$WORK/bin/xdg-open"

# --- the accessibility bus ----------------------------------------------------
# A private session bus on which the accessibility bus is started before the
# application, which then exposes its widgets there (Qt only joins a bus that
# is already up). The bus's socket lives in WORK.
XDG_RUNTIME_DIR="$WORK/runtime" dbus-daemon --session --nofork --print-address=3 \
    3>"$WORK/dbus-address" >"$WORK/dbus.log" 2>&1 &
DBUS_PID=$!
wait_until 10 "D-Bus session" has_line "$WORK/dbus-address"
export DBUS_SESSION_BUS_ADDRESS="$(cat "$WORK/dbus-address")"
timeout 10 dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
    fail "the accessibility bus (at-spi2-core) did not start"

# --- the application ----------------------------------------------------------
# A fresh home: no model, no database. The user's XDG directories must not
# point it elsewhere. Its exit status lands in app.status.
start_app() {
    rm -f "$WORK/app.pid" "$WORK/app.status"
    (
        env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY \
            HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" QT_QPA_PLATFORM=xcb PATH="$WORK/bin:$PATH" \
            QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
            ORVINTA_MODEL_URL="$SERVER/model.zip" ORVINTA_UPDATE_URL="$SERVER/version.json" \
            "$APP" >>"$WORK/app.log" 2>&1 &
        echo $! >"$WORK/app.pid"
        status=0
        wait $! || status=$?
        echo "$status" >"$WORK/app.status.part"
        mv "$WORK/app.status.part" "$WORK/app.status"
    ) >/dev/null 2>&1 &
    WATCHER_PID=$!
    wait_until 5 "application process" has_line "$WORK/app.pid"
    APP_PID="$(cat "$WORK/app.pid")"
    wait_until 30 "window \"$TITLE\"" window_shown
    log "window \"$TITLE\" is shown"
}
window_shown() { WIN="$(visible "^${TITLE//./\\.}\$")" && [ -n "$WIN" ]; }

# close_app WHAT [KEY]: closes the window as a window manager does, or with
# the key KEY, and expects the process to end by itself within 15 s, with
# exit status 0.
close_app() {
    if [ -n "${2:-}" ]; then
        focus_window "$WIN"
        xdo key "$2"
    else
        "$PYTHON" "$HELPERS/xwin.py" close "$WIN" || fail "could not send WM_DELETE_WINDOW"
    fi
    local saved="$APP_PID" deadline=$(($(date +%s) + 15)) status
    APP_PID=""
    until [ -f "$WORK/app.status" ]; do
        if [ "$(date +%s)" -ge "$deadline" ]; then
            APP_PID="$saved"
            [ -z "$(visible "^${TITLE//./\\.}\$")" ] || fail "the window is still shown 15 s after the close request"
            fail "the application still runs 15 s after its window was closed"
        fi
        sleep 0.1
    done
    status="$(cat "$WORK/app.status")"
    [ "$status" -eq 0 ] || fail "the application ended with exit status $status after its window was closed $1"
    wait "$WATCHER_PID" 2>/dev/null || true
}

start_app
geometry="$(xdo getwindowgeometry "$WIN" | tr -s ' \n' ' ')"
case "$geometry" in
*"Position: 100,100 "*"Geometry: 800x600 "*) ;;
*) fail "the window is not 800x600 at 100,100: $geometry" ;;
esac
# The application's icon, also run from the build tree.
icons="$("$PYTHON" "$HELPERS/xwin.py" icon "$WIN" | tr '\n' ' ')"
for size in 16x16 32x32 48x48 256x256; do
    [[ " $icons" == *" $size "* ]] || fail "the window gives the desktop no $size icon (it gives: ${icons:-none})"
done
log "the window shows the application's icon ($icons)"

# Finds the widgets down the window: KINDS is their kinds top to bottom (see
# scripts/drive/xwin.py), TOPS and BOTTOMS their rows.
layout_is() {
    local expected=$1 kind top bottom
    KINDS=""
    TOPS=()
    BOTTOMS=()
    while read -r kind top bottom; do
        KINDS+="$kind"
        TOPS+=("$top")
        BOTTOMS+=("$bottom")
    done < <("$PYTHON" "$HELPERS/xwin.py" bands "$WIN" 2>/dev/null)
    [ "$KINDS" = "$expected" ]
}
# The download button, the directory field, "Select Directory", "Index
# Directory", the status area, the search field, "Find", the results.
wait_layout() {
    local expected=$1
    local deadline=$(($(date +%s) + 10))
    until layout_is "$expected"; do
        [ "$(date +%s)" -lt "$deadline" ] ||
            fail "the window's widgets are not where they should be: found \"$KINDS\", expected \"$expected\""
        sleep 0.2
    done
}
middle() { echo $(((TOPS[$1] + BOTTOMS[$1]) / 2)); }
# click ROW [X]: a click in the window, at X 400 unless told.
click() { xdo mousemove --window "$WIN" "${2:-400}" "$1" click 1; }
focus_window() { xdo windowfocus --sync "$1" || fail "could not give the keyboard to window $1"; }

# copy_by COMMAND...: runs COMMAND, which makes the application copy a text,
# and puts that text in $WORK/copied. The clipboard first holds a marker, so
# an old text is never taken for the new one.
copy_by() {
    local marker="orvinta-drive-marker-$RANDOM$RANDOM" tries
    printf '%s' "$marker" | timeout 5 xclip -selection clipboard -i >/dev/null 2>&1
    "$@"
    # The window may still be busy with the model it has just loaded.
    for tries in $(seq 1 $((30 * MODEL_WAIT))); do
        if timeout 5 xclip -o -selection clipboard >"$WORK/copied" 2>/dev/null &&
            [ "$(cat "$WORK/copied")" != "$marker" ]; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# read_area ROW: clicks the field or text area at ROW, selects all and copies
# it into $WORK/copied. Afterwards a second click, far enough from the first
# not to make a double click, drops the selection and Home scrolls a text
# area back to its top, as the user left it.
select_and_copy() {
    click "$1" 200
    xdo key ctrl+a ctrl+c
}
read_area() {
    copy_by select_and_copy "$1" || return 1
    click "$1" 600
    xdo key Home
}

read_status() { read_area "$STATUS_ROW" || { no_stray_box; fail "could not copy the status area"; }; }

# emoji_in_colour SHOT BAND WHAT [FROM_END]: in the screenshot SHOT of the
# window, the last line (or the line FROM_END from the end) of the text area
# at band BAND begins with a colour glyph, while some other line does not
# (plain text: the check reads the right lines). WHAT names the emoji.
emoji_in_colour() {
    local shot=$1 band=$2 what=$3 from_end=${4:-1} found last
    found="$("$PYTHON" "$HELPERS/xwin.py" lines "$shot" "${TOPS[$band]}" "${BOTTOMS[$band]}")"
    last="$(tail -n "$from_end" <<<"$found" | head -n1 | cut -d' ' -f4)"
    cut -d' ' -f4 <<<"$found" | grep -qx 0 ||
        fail "could not find the status lines in $shot: $(tr '\n' ';' <<<"$found")"
    [ "${last:-0}" -ge 20 ] ||
        fail "the status line's \"$what\" shows no colour in $shot ($last coloured pixels): the colour emoji font (fonts-noto-color-emoji, installed by scripts/setup.sh) is missing or not used"
    log "the status line's \"$what\" shows in colour ($last coloured pixels)"
}
# window_shot NAME: a screenshot of the window alone, SHOTS/NAME.png.
window_shot() {
    mkdir -p "$SHOTS"
    sleep 0.4
    timeout 20 import -window "$WIN" "$SHOTS/$1.png" || fail "screenshot $1"
    log "screenshot $1.png"
}

# type_into ROW TEXT: replaces the text of the line edit at ROW by TEXT and
# reads it back; a key lost on a busy machine means typing it again.
type_into() {
    local row=$1 text=$2 attempt
    for attempt in 1 2 3; do
        click "$row"
        xdo key ctrl+a BackSpace
        xdo type --delay 20 -- "$text"
        if read_area "$row" && [ "$(cat "$WORK/copied")" = "$text" ]; then
            return 0
        fi
        log "the field reads \"$(cat "$WORK/copied" 2>/dev/null)\" instead of \"$text\": typing again"
    done
    fail "could not type \"$text\" into the field"
}

# --- 1. start: the model is missing ------------------------------------------
wait_layout GFBBFFBF
STATUS_ROW="$(middle 4)"
read_status
grep -q "AI models not found" "$WORK/copied" || fail "the status area does not say the models are missing"
shot 01-start
no_stray_box
# The screen reader's view: the controls speak their names.
"$PYTHON" "$HELPERS/a11y.py" controls "$APP_PID" || fail "the controls do not speak their names (see above)"
log "the controls speak their names"
window_shot 01-status-emoji
emoji_in_colour "$SHOTS/01-status-emoji.png" 4 "💡"

# --- 1b. a model that does not load is refused ----------------------------------
# The served archive unpacks cleanly, but its tokenizer.json makes the
# tokenizer library fail: the download must fail with the load error (the
# "Download Failed" box and the status line), install nothing and leave the
# button, so that the good archive, served again afterwards, can follow.
refuse_unloadable_model() {
    local models="$WORK/home/.local/share/Orvinta/models" failed_box
    mv "$WORK/www/model.zip" "$WORK/good-model.zip"
    "$PYTHON" - "$ROOT/tests/fixtures/model/charsmap_panics_at_load" "$WORK/www/model.zip" <<'PY'
import sys, zipfile
model, archive = sys.argv[1:]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
    out.write(model + "/onnx/model_q4.onnx", "onnx/model_q4.onnx")
    out.write(model + "/tokenizer.json", "tokenizer.json")
PY
    focus_window "$WIN"
    click "$(middle 0)"
    failed_shown() {
        [ -z "$(visible '^Download Complete$')" ] || fail "a model that does not load was announced as downloaded"
        failed_box="$(visible '^Download Failed$')" && [ -n "$failed_box" ]
    }
    wait_until $((30 * MODEL_WAIT)) "\"Download Failed\" box for a model that does not load" failed_shown
    log "\"Download Failed\" box is shown for a model that does not load"
    shot 01b-unloadable-model-refused
    focus_window "$failed_box"
    xdo key Return
    failed_gone() { [ -z "$(visible '^Download Failed$')" ]; }
    wait_until 10 "\"Download Failed\" box to close after Return" failed_gone
    [ -z "$(ls -A "$models" 2>/dev/null)" ] || fail "the refused download left $(ls -A "$models" | tr '\n' ' ')in $models"
    focus_window "$WIN"
    wait_layout GFBBFFBF
    read_status
    grep -q "^❌ Download failed: The model in the archive cannot be loaded: " "$WORK/copied" ||
        fail "the status area does not give the load error: $(tail -n1 "$WORK/copied")"
    no_stray_box
    mv "$WORK/good-model.zip" "$WORK/www/model.zip"
}
refuse_unloadable_model

# --- 2. download the model -----------------------------------------------------
focus_window "$WIN"
click "$(middle 0)"
# The progress dialog has no title of its own: the toolkit gives it the
# application's name, as _NET_WM_NAME only, which `xdotool search --name`
# does not read.
progress_dialog() {
    local w
    for w in $(xdo search --onlyvisible --class '^Orvinta$' 2>/dev/null); do
        if [ "$w" != "$WIN" ] && [ "$(xdo getwindowname "$w")" = "Orvinta" ]; then
            echo "$w"
            return 0
        fi
    done
    return 1
}
progress_shown() { DIALOG="$(progress_dialog)"; }
download_started() {
    no_stray_box
    progress_shown || [ -n "$(visible '^Download Complete$')" ]
}
wait_until 10 "progress dialog after pressing the download button" download_started
if [ -n "$DIALOG" ]; then
    log "progress dialog is shown"
    shot 02-downloading
    progress_shown || log "note: the download ended while the screenshot was taken"
else
    log "note: the download ended before its progress dialog was seen"
fi

complete_shown() {
    no_stray_box
    BOX="$(visible '^Download Complete$')" && [ -n "$BOX" ]
}
wait_until $((30 * MODEL_WAIT)) "\"Download Complete\" box" complete_shown
log "\"Download Complete\" box is shown"
! progress_dialog >/dev/null || fail "the progress dialog is still shown beside the \"Download Complete\" box"
shot 03-download-complete
focus_window "$BOX"
xdo key Return
box_gone() { [ -z "$(visible '^Download Complete$')" ]; }
wait_until 10 "\"Download Complete\" box to close after Return" box_gone

model_dir="$WORK/home/.local/share/Orvinta/models"
[ -f "$model_dir/embeddinggemma-onnx/onnx/model_q4.onnx" ] && [ -f "$model_dir/embeddinggemma-onnx/tokenizer.json" ] ||
    fail "the model is not unpacked into $model_dir/embeddinggemma-onnx"
[ ! -e "$model_dir/models.zip" ] || fail "the downloaded archive was left behind"
# The button is gone: the layout closes up.
focus_window "$WIN"
wait_layout FBBFFBF
DIR_ROW="$(middle 0)"
INDEX_ROW="$(middle 2)"
STATUS_ROW="$(middle 3)"
SEARCH_ROW="$(middle 4)"
RESULTS_ROW="$(middle 6)"
read_status
grep -q "Models downloaded successfully!" "$WORK/copied" || fail "the status area does not report the download"
no_stray_box
# The model is up: the last line says that nothing is indexed yet.
grep -q "^💡 Nothing is indexed yet: " "$WORK/copied" || fail "the status area does not say that nothing is indexed yet"
window_shot 03-status-emoji
emoji_in_colour "$SHOTS/03-status-emoji.png" 3 "✅" 2
emoji_in_colour "$SHOTS/03-status-emoji.png" 3 "💡"

# --- 3. index a folder ------------------------------------------------------------
type_into "$DIR_ROW" "$WORK/docs"
click "$INDEX_ROW"
indexed() {
    no_stray_box
    read_area "$STATUS_ROW" && grep -qx "Indexing complete" "$WORK/copied"
}
wait_until $((30 * MODEL_WAIT)) "\"Indexing complete\" in the status area" indexed
log "indexing complete"
grep -qx "Starting indexing..." "$WORK/copied" || fail "no \"Starting indexing...\" in the status area"
grep -qx "Found 4 files" "$WORK/copied" || fail "no \"Found 4 files\" in the status area"
for name in "${TEXT_FILES[@]}"; do
    sed -n 's|^Indexed [1-4]/4: ||p' "$WORK/copied" | grep -qFx "$WORK/docs/$name" ||
        fail "the status area does not list $name as indexed"
done
! grep -q "picture.png" "$WORK/copied" || fail "picture.png was indexed"
# What a search can find: the three texts, not the picture.
[ "$(grep -A1 -x "Indexing complete" "$WORK/copied" | tail -n1)" = "3 documents can now be searched." ] ||
    fail "\"Indexing complete\" is not followed by \"3 documents can now be searched.\""
shot 04-indexed

# --- 4. search --------------------------------------------------------------------
type_into "$SEARCH_ROW" "how to bake a loaf of bread"
xdo key Return
# Read as a screen reader does, before anything here touches the area: the
# results show their top, the best hit first. End and Ctrl+Home then move
# to the end and back to the top.
"$PYTHON" "$HELPERS/a11y.py" results "$APP_PID" top || fail "the results do not show the best hit at their top"
log "the results show the best hit at their top"
click "$RESULTS_ROW"
xdo key End
"$PYTHON" "$HELPERS/a11y.py" results "$APP_PID" end || fail "End did not scroll the results to their end"
xdo key ctrl+Home
"$PYTHON" "$HELPERS/a11y.py" results "$APP_PID" top || fail "Ctrl+Home did not bring the results back to their top"
log "End and Ctrl+Home move through the results"
answered() {
    no_stray_box
    read_area "$RESULTS_ROW" && grep -q "^Score: " "$WORK/copied"
}
wait_until $((15 * MODEL_WAIT)) "search results" answered
log "search answered"
# The test model is tiny and untrained: the order of the hits means nothing,
# so only their form and the files they name are checked.
hits="$(grep -c '^Score: ' "$WORK/copied")"
[ "$hits" -eq 3 ] || fail "$hits hits listed, expected one for each of the 3 text files"
[ "$(grep -cE '^Score: -?[0-9]\.[0-9]{4}$' "$WORK/copied")" -eq 3 ] || fail "a score is not a number with four decimals"
[ "$(grep -cx -- "$(printf -- '-%.0s' $(seq 1 80))" "$WORK/copied")" -eq 3 ] || fail "not one 80-hyphen separator per hit"
[ "$(grep -c '^Preview: ' "$WORK/copied")" -eq 3 ] || fail "not one preview per hit"
for name in "${TEXT_FILES[@]}"; do
    grep -qFx "File: $WORK/docs/$name" "$WORK/copied" || fail "the results do not name $name"
done
shot 05-search-results
grep -q '^GET /version.json 200$' "$WORK/server.log" || fail "no update check after the download"
no_stray_box

# --- 5. open the first hit ------------------------------------------------------------
# A double-click on its first line (the area is scrolled to its top) opens
# its file: the opener receives the file's address.
first_hit="$(sed -n 's/^File: //p' "$WORK/copied" | head -n1)"
cp "$WORK/copied" "$WORK/results-before"
xdo mousemove --window "$WIN" 60 "$((TOPS[6] + 14))" click --repeat 2 --delay 80 1
opened() {
    no_stray_box
    has_line "$WORK/opened"
}
wait_until 10 "address handed to the desktop's opener after a double-click on a hit" opened
[ "$(wc -l <"$WORK/opened")" -eq 1 ] || fail "the opener was called $(wc -l <"$WORK/opened") times: $(cat "$WORK/opened")"
address="$(cat "$WORK/opened")"
case "$address" in
file://*) ;;
*) fail "the opener received \"$address\", not a local-file address" ;;
esac
opened_path="$("$PYTHON" -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1][len("file://"):]))' "$address")"
[ "$opened_path" = "$first_hit" ] || fail "the double-click opened $opened_path, not the first hit $first_hit"
log "double-click on the first hit opened $address"
read_area "$RESULTS_ROW" || fail "could not copy the results area"
cmp -s "$WORK/copied" "$WORK/results-before" || fail "the results area changed when a hit was opened"

# --- 5a. walk the hits with the keyboard ----------------------------------------------
# A click on the first hit makes it current; Down, Down and Return open the
# third. Each step is told on the accessibility bus: the results area's
# description names the current hit's place, score and path.
third_hit="$(sed -n 's/^File: //p' "$WORK/results-before" | sed -n 3p)"
"$PYTHON" "$HELPERS/a11y.py" events "$APP_PID" 30 >"$WORK/a11y-events" 2>>"$WORK/app.log" &
EVENTS_PID=$!
wait_until 25 "the accessibility listener" grep -qx listening "$WORK/a11y-events"
xdo mousemove --window "$WIN" 60 "$((TOPS[6] + 14))" click 1
xdo key Down Down
told_third() { grep -qF "Hit 3 of 3, score " "$WORK/a11y-events"; }
wait_until 10 "a screen reader told that the third hit is current" told_third
grep -F "Hit 3 of 3, score " "$WORK/a11y-events" | head -n1 | grep -qF ": $third_hit" ||
    fail "the results area does not name the third hit $third_hit: $(grep -F "Hit 3" "$WORK/a11y-events" | head -n1)"
window_shot 05c-current-hit
xdo key Return
opened_twice() {
    no_stray_box
    [ "$(wc -l <"$WORK/opened")" -ge 2 ]
}
wait_until 10 "address handed to the desktop's opener after Down, Down, Return" opened_twice
address="$(sed -n 2p "$WORK/opened")"
opened_path="$("$PYTHON" -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1][len("file://"):]))' "$address")"
[ "$opened_path" = "$third_hit" ] || fail "Down, Down, Return opened $opened_path, not the third hit $third_hit"
kill "$EVENTS_PID" 2>/dev/null || true
wait "$EVENTS_PID" 2>/dev/null || true
EVENTS_PID=""
log "Down, Down and Return opened the third hit; the screen reader was told: $(grep -F "Hit 3" "$WORK/a11y-events" | head -n1 | cut -f1)"

# --- 5b. a folder with a file that cannot be read, and a PDF -------------------------
# A dangling link among the files is skipped with its reason on stderr and the
# run still reaches its end, after which the status names it with its reason;
# the PDF is read by the helper program beside the executable. The data
# directory and the store are the user's alone.
mkdir -p "$WORK/mixed"
printf 'Keeping a lighthouse: trimming the wick and polishing the lens.\n' > "$WORK/mixed/lighthouse.txt"
ln -s "$WORK/mixed/nowhere" "$WORK/mixed/broken.txt"
"$PYTHON" - "$WORK/mixed/manual.pdf" <<'PY'
import sys
content = b"BT /F1 12 Tf 72 720 Td (Orchard manual: pruning apple trees) Tj ET"
objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
           b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
           b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >>"
           b" /Contents 5 0 R >>",
           b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
           b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content)]
pdf, offsets = b"%PDF-1.4\n", []
for number, body in enumerate(objects, 1):
    offsets.append(len(pdf))
    pdf += b"%d 0 obj\n%s\nendobj\n" % (number, body)
xref = len(pdf)
pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
pdf += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(pdf)
PY
type_into "$DIR_ROW" "$WORK/mixed"
click "$INDEX_ROW"
mixed_indexed() {
    no_stray_box
    read_area "$STATUS_ROW" && grep -qx "Found 3 files" "$WORK/copied" && grep -qx "Indexing complete" "$WORK/copied" &&
        grep -qFx "$WORK/mixed/broken.txt: No such file or directory" "$WORK/copied"
}
wait_until $((30 * MODEL_WAIT)) "\"Indexing complete\" after a folder with a dangling link" mixed_indexed
for name in lighthouse.txt manual.pdf; do
    sed -n 's|^Indexed [1-3]/3: ||p' "$WORK/copied" | grep -qFx "$WORK/mixed/$name" ||
        fail "the status area does not list $name as indexed"
done
sed -n '/^Indexing complete$/,$p' "$WORK/copied" | grep -qx "⚠️ 1 file could not be indexed and was skipped:" ||
    fail "the status area does not say after the run that a file was skipped"
! grep -q "^Indexed .*broken.txt" "$WORK/copied" || fail "the dangling link broken.txt shows as indexed"
grep -qF "skipped $WORK/mixed/broken.txt: No such file or directory" "$WORK/app.log" ||
    fail "no report of the skipped dangling link on stderr"
log "a dangling link was skipped and named after the run, the PDF read, the run complete"
data_dir="$WORK/home/.local/share/Orvinta"
[ "$(stat -c %a "$data_dir")" = 700 ] || fail "the data directory has mode $(stat -c %a "$data_dir"), not 700"
[ "$(stat -c %a "$data_dir/orvinta.db")" = 600 ] || fail "the database has mode $(stat -c %a "$data_dir/orvinta.db"), not 600"
shot 05b-dangling-link-skipped

# --- 6. close the window while a folder is being indexed ---------------------------
# The index worker still runs when the window goes: the process must end by
# itself, cleanly, with exit status 0.
type_into "$DIR_ROW" "$WORK/many"
click "$INDEX_ROW"
under_way() {
    no_stray_box
    read_area "$STATUS_ROW" && grep -q "^Indexed [0-9]*/$MANY: " "$WORK/copied"
}
wait_until $((30 * MODEL_WAIT)) "an index run under way in the status area" under_way
! grep -qx "Indexing complete" "$WORK/copied" || fail "the run over $MANY notes ended before the window could be closed"
log "indexing $MANY notes: $(grep -c '^Indexed ' "$WORK/copied") stored so far"
shot 06-closing-while-indexing
close_app "during an index run"
log "window closed during an index run: exit status 0"

# --- 7. the next start: the folder offered again, the keyboard alone --------------
# The folder indexed last is kept in the settings file, private like the
# store, and offered in the directory field. Ctrl+F puts the cursor in the
# search field, Ctrl+L in the directory field, and Return there indexes.
config_dir="$WORK/home/.config/Orvinta"
[ "$(stat -c %a "$config_dir/Orvinta.conf" 2>/dev/null)" = 600 ] ||
    fail "the settings file $config_dir/Orvinta.conf is missing or not 600"
[ "$(stat -c %a "$config_dir")" = 700 ] || fail "$config_dir has mode $(stat -c %a "$config_dir"), not 700"
start_app
focus_window "$WIN"
wait_layout FBBFFBF
read_area "$DIR_ROW" || fail "could not copy the directory field"
[ "$(cat "$WORK/copied")" = "$WORK/many" ] ||
    fail "the directory field offers \"$(cat "$WORK/copied")\", not the folder indexed last ($WORK/many)"
read_status
grep -qxF "💡 Nothing is indexed yet (the index lasts one run): press Return in the directory field to index $WORK/many." \
    "$WORK/copied" || fail "the status area does not offer to index the folder indexed last: $(cat "$WORK/copied")"
log "the folder indexed last is offered again, and the status says how to index it"
# Ctrl+L selects the directory field's text: copied, it is the folder.
# Typing replaces the selection; Return indexes the folder (the index of the
# last run is gone: it lasts one run).
click "$RESULTS_ROW"
copy_by xdo key ctrl+l ctrl+c || fail "nothing copied after Ctrl+L"
[ "$(cat "$WORK/copied")" = "$WORK/many" ] || fail "Ctrl+L did not select the directory field: copied \"$(cat "$WORK/copied")\""
xdo type --delay 20 -- "$WORK/docs"
xdo key Return
docs_indexed() {
    no_stray_box
    read_area "$STATUS_ROW" && grep -qx "Found 4 files" "$WORK/copied" && grep -qx "Indexing complete" "$WORK/copied"
}
wait_until $((30 * MODEL_WAIT)) "\"Indexing complete\" after Return in the directory field" docs_indexed
log "Ctrl+L, a folder and Return indexed it"
# From the results area, Ctrl+F, a query and Return search.
click "$RESULTS_ROW"
xdo key ctrl+f
xdo type --delay 20 -- "bread"
xdo key Return
wait_until $((15 * MODEL_WAIT)) "search results after Ctrl+F" answered
grep -qFx "File: $WORK/docs/bread.md" "$WORK/copied" || fail "the search after Ctrl+F does not list bread.md"
log "Ctrl+F, a query and Return searched"
shot 07-keyboard
close_app "by Ctrl+Q after the keyboard steps" ctrl+q
log "Ctrl+Q closed the window: exit status 0"
grep -q "^last_folder=@ByteArray($WORK/docs)\$" "$config_dir/Orvinta.conf" ||
    fail "the settings file does not keep $WORK/docs: $(cat "$config_dir/Orvinta.conf")"

if [ -s "$WORK/app.log" ]; then
    log "the application wrote:"
    sed 's/^/  | /' "$WORK/app.log" >&2
fi
log "all steps passed; screenshots in $SHOTS"
