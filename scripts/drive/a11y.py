"""Accessibility checks for the window drive (scripts/drive_window.sh): the
window as a screen reader reads it, through AT-SPI.

    a11y.py controls PID        the controls speak their names
    a11y.py results PID top     the results area shows its first line
    a11y.py results PID end     the results area is scrolled to its end
    a11y.py events PID SECONDS  what the results area tells a screen reader

PID is the application's process. `controls` checks that the directory
field, the status area, the search field and the results area each have
their own accessible name and a description, and that the buttons speak
their labels. `results` waits until the results area holds a hit and then
checks where it is scrolled: its vertical scroll bar shown (there is
something to scroll) and at its minimum and the character at the area's top left the first one
of the text ("top"), or the scroll bar at its maximum ("end"). Each command
waits up to 20 s for the application to appear on the accessibility bus and
exits non-zero with the reason when a check fails. `events` prints
"listening" once it listens, then for SECONDS one line for each event the
results area sends (a focus event, a change of its description): the
event's type, a tab and the area's description at that moment.
"""

import sys
import time

import pyatspi

WAIT_SECONDS = 20

NAMED = ["Directory to index", "Indexing status", "Search query", "Search results"]
BUTTONS = ["Select Directory", "Index Directory", "Find"]


def fail(message):
    print("a11y: " + message, file=sys.stderr)
    raise SystemExit(1)


def descendants(accessible):
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def application(pid):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == pid and app.childCount > 0:
                return app
        time.sleep(0.2)
    fail(f"process {pid} did not appear on the accessibility bus within {WAIT_SECONDS} s")


def controls(pid):
    widgets = list(descendants(application(pid)))
    texts = [w for w in widgets if w.getRole() == pyatspi.ROLE_TEXT]
    names = [w.name for w in texts]
    if names != NAMED:
        fail(f"the text controls, top to bottom, are named {names}, expected {NAMED}")
    for text in texts:
        if not text.description:
            fail(f"\"{text.name}\" has no description")
        print(f"a11y: text \"{text.name}\": {text.description}", file=sys.stderr)
    buttons = [w.name for w in widgets if w.getRole() == pyatspi.ROLE_PUSH_BUTTON]
    for label in BUTTONS:
        if label not in buttons:
            fail(f"no button speaks \"{label}\"; the buttons speak {buttons}")


def results(pid, where):
    app = application(pid)
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        area = next((w for w in descendants(app) if w.getRole() == pyatspi.ROLE_TEXT and w.name == "Search results"),
                    None)
        if area is None:
            fail("no text control named \"Search results\"")
        text = area.queryText()
        content = text.getText(0, -1)
        if content.startswith("Score: "):
            break
        if time.monotonic() > deadline:
            fail(f"the results area holds no hit within {WAIT_SECONDS} s")
        time.sleep(0.2)

    # Keys sent a moment ago may still be on their way: the position is
    # read until it is the one expected, for a few seconds.
    deadline = time.monotonic() + 5
    while True:
        problem, state = scrolled_wrongly(area, text, content, where)
        if problem is None or time.monotonic() > deadline:
            print("a11y: " + state, file=sys.stderr)
            if problem is not None:
                fail(problem)
            return
        time.sleep(0.2)


def scrolled_wrongly(area, text, content, where):
    # Qt tells no orientation: the vertical bar is the one taller than wide.
    # It is shown only when there is something to scroll.
    bars = []
    for bar in descendants(area):
        if bar.getRole() == pyatspi.ROLE_SCROLL_BAR and bar.getState().contains(pyatspi.STATE_SHOWING):
            _, _, width, height = bar.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if height > width:
                bars.append(bar)
    if not bars:
        return "the hits fit in the results area: there is nothing to scroll, so nothing to check", "no scroll bar"
    value = bars[0].queryValue()
    current, lowest, highest = value.currentValue, value.minimumValue, value.maximumValue
    x, y, _, _ = area.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    # A few pixels in from the area's top left: past the frame and the margin.
    offset = text.getOffsetAtPoint(x + 8, y + 8, pyatspi.DESKTOP_COORDS)
    first_line = content.split("\n", 1)[0]
    state = (f"results scrolled to {current:g} of {lowest:g}..{highest:g}; "
             f"at the top left: character {offset} (the first line is \"{first_line}\")")
    if highest <= lowest:
        return "the results area's scroll bar has nothing to scroll", state
    if where == "top" and current != lowest:
        return f"the results area is scrolled to {current:g}, not to its top {lowest:g}", state
    if where == "top" and not 0 <= offset < len(first_line):
        return f"the character at the results area's top left is number {offset}, not one of the first line", state
    if where == "end" and current != highest:
        return f"the results area is scrolled to {current:g}, not to its end {highest:g}", state
    return None, state


def events(pid, seconds):
    app = application(pid)
    from gi.repository import GLib

    def told(event):
        try:
            source = event.source
            if source is None or source.name != "Search results" or source.get_process_id() != app.get_process_id():
                return
            print(f"{event.type}\t{source.description}", flush=True)
        except Exception as error:  # the application may go away meanwhile
            print(f"a11y: {error}", file=sys.stderr)

    pyatspi.Registry.registerEventListener(told, "focus:", "object:state-changed:focused",
                                           "object:property-change:accessible-description")
    GLib.timeout_add(int(seconds * 1000), pyatspi.Registry.stop)
    GLib.idle_add(lambda: print("listening", flush=True) and False)
    pyatspi.Registry.start()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "controls":
        controls(int(sys.argv[2]))
    elif len(sys.argv) == 4 and sys.argv[1] == "results" and sys.argv[3] in ("top", "end"):
        results(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "events":
        events(int(sys.argv[2]), float(sys.argv[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
