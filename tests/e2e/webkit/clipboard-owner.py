#!/usr/bin/python3
# Holds the X clipboard of $DISPLAY the way a desktop program that has copied
# something does, offering each given part in its own type:
#
#   clipboard-owner.py TYPE FILE [TYPE FILE ...]
#
# A text part ("text/plain;charset=utf-8") is also offered under the other
# names X programs ask text by. Prints "ready" once it owns the clipboard,
# then a line "asked TYPE" for each part handed out, and ends when another
# program takes the clipboard or when it is ended.

import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, Gtk  # noqa: E402

TEXT_NAMES = ['text/plain', 'UTF8_STRING', 'TEXT', 'STRING']


def main(args):
    if len(args) == 0 or len(args) % 2:
        sys.exit('usage: clipboard-owner.py TYPE FILE [TYPE FILE ...]')
    offers = {}
    for mime, path in zip(args[::2], args[1::2]):
        with open(path, 'rb') as f:
            data = f.read()
        offers[mime] = data
        if mime.startswith('text/plain'):
            for name in TEXT_NAMES:
                offers.setdefault(name, data)

    # The selection API of GTK 3: the clipboard helpers of its Python binding
    # hold one text or one image, never both.
    owner = Gtk.Invisible()
    owner.realize()
    clipboard = Gdk.Atom.intern('CLIPBOARD', False)
    for info, name in enumerate(offers):
        Gtk.selection_add_target(owner, clipboard, Gdk.Atom.intern(name, False), info)

    def hand_out(_widget, selection, _info, _time):
        target = selection.get_target()
        name = target.name()
        print(f'asked {name}', flush=True)
        selection.set(target, 8, offers[name])

    owner.connect('selection-get', hand_out)
    owner.connect('selection-clear-event', lambda *_: Gtk.main_quit())
    if not Gtk.selection_owner_set(owner, clipboard, Gdk.CURRENT_TIME):
        sys.exit('could not take the clipboard')
    print('ready', flush=True)
    Gtk.main()


if __name__ == '__main__':
    main(sys.argv[1:])
