# A fake org.freedesktop.login1 on a private bus: records each Inhibit call
# and, once the caller closes the descriptor it was given, "released".
# Usage: fake_logind.py <bus address> <record file>
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
record = sys.argv[2]


def note(line):
    with open(record, "a") as f:
        f.write(line + "\n")


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()
        note("|".join([what, who, why, mode]))

        def released(fd, cond):
            note("released")
            return False

        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, released)
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd


name = dbus.service.BusName("org.freedesktop.login1", bus)
Manager(bus, "/org/freedesktop/login1")
print("ready", flush=True)
GLib.MainLoop().run()
