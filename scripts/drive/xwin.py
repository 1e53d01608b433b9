"""X helpers for the window drive (scripts/drive_window.sh).

    xwin.py bands WINDOW    the widgets stacked in the window, top to bottom
    xwin.py close WINDOW    ask the window to close, as a window manager does

`bands` reads the window's pixels (ImageMagick's `import`) down one column
near its right edge, where every widget of the vertical layout is crossed
and no label is, and prints one line per widget: its kind and its top and
bottom row, in window coordinates.

    G  the green download button
    F  a white field (a line edit or a text area)
    B  any other widget (a plain button)

Widgets are told apart by the strips of window background between them
(the layout's spacing); a background-coloured row or two inside a widget (a
button's gradient, a glyph of text) does not split it.
"""

import subprocess
import sys

from Xlib import X, display, protocol

# Shorter strips of background than this lie inside a widget, not between two.
MIN_GAP = 3
# The column is this far left of the window's right edge, clear of the
# frame and of a scroll bar.
COLUMN_INSET = 40


def read_ppm(data):
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise SystemExit("xwin: unexpected image format from import")
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def bands(window):
    shot = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"],
                          check=True, capture_output=True, timeout=20).stdout
    width, height, pixels = read_ppm(shot)
    x = width - COLUMN_INSET

    def pixel(y):
        at = (y * width + x) * 3
        return tuple(pixels[at:at + 3])

    background = pixel(0)
    rows = [pixel(y) for y in range(height)]
    found = []
    top = None
    gap = 0
    for y, colour in enumerate(rows + [background] * MIN_GAP):
        if colour != background:
            if top is None:
                top = y
            gap = 0
            bottom = y
        elif top is not None:
            gap += 1
            if gap >= MIN_GAP:
                found.append((top, bottom))
                top = None
    for top, bottom in found:
        span = rows[top:bottom + 1]
        red, green, blue = rows[(top + bottom) // 2]
        white = sum(1 for colour in span if colour == (255, 255, 255))
        if green > red + 40 and green > blue + 40:
            kind = "G"
        elif white * 2 > len(span):
            kind = "F"
        else:
            kind = "B"
        print(kind, top, bottom)


def close(window):
    shown = display.Display()
    target = shown.create_resource_object("window", int(window, 0))
    event = protocol.event.ClientMessage(
        window=target, client_type=shown.intern_atom("WM_PROTOCOLS"),
        data=(32, [shown.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    target.send_event(event, event_mask=X.NoEventMask)
    # A round trip, not a mere flush: a busy X server may drop the requests
    # of a client that has already hung up, and the message with them.
    shown.sync()
    shown.close()


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("bands", "close"):
        raise SystemExit(__doc__)
    {"bands": bands, "close": close}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
