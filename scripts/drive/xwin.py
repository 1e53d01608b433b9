"""X helpers for the window drive (scripts/drive_window.sh).

    xwin.py bands WINDOW    the widgets stacked in the window, top to bottom
    xwin.py close WINDOW    ask the window to close, as a window manager does
    xwin.py icon WINDOW     the sizes of the icon the window gives the desktop
    xwin.py lines IMAGE TOP BOTTOM
                            the lines of text in the text area between those
                            rows of a screenshot of the window, and how
                            colourful each one's first glyph is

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

`icon` prints the width and height of each image in the window's
_NET_WM_ICON, one "WxH" a line; nothing when it gives none.

`lines` reads the white inside of the text area in that band and prints one line per line of text, top to bottom: its top and
bottom row, the column where its first glyph begins, and how many pixels of
that glyph's first 16 columns are coloured (not grey). A colour emoji has
dozens; black text, grey anti-aliasing and the empty box of a missing glyph
have none.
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


def pixels_of(command):
    return read_ppm(subprocess.run(command, check=True, capture_output=True, timeout=20).stdout)


def bands(window):
    width, height, pixels = pixels_of(["import", "-window", window, "-depth", "8", "ppm:-"])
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


WHITE = (255, 255, 255)
# A pixel is coloured when its channels differ by more than this.
COLOURED = 60
GLYPH_COLUMNS = 16


def lines(image, top, bottom):
    width, height, pixels = pixels_of(["convert", image, "-depth", "8", "ppm:-"])
    top, bottom = int(top), int(bottom)

    def pixel(x, y):
        at = (y * width + x) * 3
        return tuple(pixels[at:at + 3])

    # The white inside of the area: its first row is above any text (the
    # document's margin), and gives the frame on the left and the frame or
    # the scroll bar on the right.
    inside_top = next(y for y in range(top, bottom + 1) if pixel(width // 2, y) == WHITE)
    left = next(x for x in range(width) if pixel(x, inside_top) == WHITE)
    right = next(x for x in range(left, width) if pixel(x, inside_top) != WHITE)
    inside_bottom = next(y for y in range(bottom, inside_top, -1) if pixel(left, y) == WHITE)

    def inked(y):
        return [x for x in range(left, right) if pixel(x, y) != WHITE]

    line_top = None
    for y in range(inside_top, inside_bottom + 2):
        ink = inked(y) if y <= inside_bottom else []
        if ink and line_top is None:
            line_top, start = y, ink[0]
        elif ink:
            start = min(start, ink[0])
        elif line_top is not None:
            coloured = 0
            for yy in range(line_top, y):
                for x in range(start, min(start + GLYPH_COLUMNS, right)):
                    colour = pixel(x, yy)
                    if max(colour) - min(colour) > COLOURED:
                        coloured += 1
            print(line_top, y - 1, start, coloured)
            line_top = None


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


def icon(window):
    shown = display.Display()
    target = shown.create_resource_object("window", int(window, 0))
    prop = target.get_full_property(shown.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
    shown.close()
    values = list(prop.value) if prop else []
    # Each image: its width, its height, then width * height pixels.
    while len(values) >= 2:
        width, height = values[0], values[1]
        print(f"{width}x{height}")
        values = values[2 + width * height:]


def main():
    commands = {"bands": (bands, 1), "close": (close, 1), "icon": (icon, 1), "lines": (lines, 3)}
    if len(sys.argv) < 2 or sys.argv[1] not in commands or len(sys.argv) != 2 + commands[sys.argv[1]][1]:
        raise SystemExit(__doc__)
    commands[sys.argv[1]][0](*sys.argv[2:])


if __name__ == "__main__":
    main()
