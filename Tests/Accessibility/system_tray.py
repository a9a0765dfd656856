"""A system tray for a bare X display: it takes the tray selection of screen 0, docks each icon
that asks (the XEmbed system-tray protocol) in a strip along the top right of the screen, and
prints each docked icon's window and place as one line, "icon <window> <x> <y> <width> <height>".
It ends when its standard input closes."""

import select
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

ICON_SIZE = 24
REQUEST_DOCK = 0


def main():
    screen_display = display.Display()
    screen = screen_display.screen()
    root = screen.root
    width = screen.width_in_pixels
    strip = root.create_window(width - 8 * ICON_SIZE, 0, 8 * ICON_SIZE, ICON_SIZE, 0,
                               screen.root_depth, X.InputOutput, X.CopyFromParent,
                               background_pixel=screen.black_pixel,
                               event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
    strip.change_property(screen_display.intern_atom("_NET_SYSTEM_TRAY_ORIENTATION"),
                          Xatom.CARDINAL, 32, [0])
    strip.map()
    selection = screen_display.intern_atom("_NET_SYSTEM_TRAY_S%d" % screen_display.get_default_screen())
    opcode = screen_display.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    strip.set_selection_owner(selection, X.CurrentTime)
    # Icons that look for a tray learn of this one from the announcement on the root window.
    root.send_event(event.ClientMessage(window=root,
                                        client_type=screen_display.intern_atom("MANAGER"),
                                        data=(32, [X.CurrentTime, selection, strip.id, 0, 0])),
                    event_mask=X.StructureNotifyMask)
    screen_display.flush()
    print("tray", flush=True)

    docked = 0
    while True:
        while screen_display.pending_events():
            message = screen_display.next_event()
            if message.type != X.ClientMessage or message.client_type != opcode:
                continue
            data = message.data[1]
            if data[1] != REQUEST_DOCK:
                continue
            icon = screen_display.create_resource_object("window", data[2])
            x = docked * ICON_SIZE
            docked += 1
            icon.reparent(strip, x, 0)
            icon.configure(width=ICON_SIZE, height=ICON_SIZE)
            icon.map()
            screen_display.sync()
            print("icon %d %d %d %d %d" % (icon.id, width - 8 * ICON_SIZE + x, 0, ICON_SIZE,
                                           ICON_SIZE), flush=True)
        ready, _, _ = select.select([screen_display.fileno(), sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.read(1):
            return


if __name__ == "__main__":
    main()
