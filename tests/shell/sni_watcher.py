#!/usr/bin/python3
# A StatusNotifierWatcher of the tests' own, and a client for the item's menu.
#   sni_watcher.py watch LOG         own org.kde.StatusNotifierWatcher; log "registered SENDER PATH"
#   sni_watcher.py layout SERVICE PATH   print the item's menu, one "label|toggle-state|type" line each
#   sni_watcher.py click SERVICE PATH LABEL   send "clicked" to the menu item with that label
#   sni_watcher.py middle SERVICE PATH   a middle click on the icon (SecondaryActivate)
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


def watch(log_path):
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    log = open(log_path, "a", buffering=1)

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = service if service.startswith("/") else "/StatusNotifierItem"
            name = sender if service.startswith("/") else service
            self.items.append(name + path)
            log.write("registered %s %s\n" % (name, path))
            self.StatusNotifierItemRegistered(name + path)

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, iface, prop):
            return self.GetAll(iface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, iface):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

    watcher = Watcher()
    name = dbus.service.BusName(WATCHER, bus)  # kept, or the name is released
    log.write("watching\n")
    GLib.MainLoop().run()


def menu(service, path):
    bus = dbus.SessionBus()
    item = bus.get_object(service, path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return bus.get_object(service, menu_path)


def entries(m):
    _, layout = m.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    out = []
    for child in layout[2]:
        ident, props, _ = child
        if not props.get("visible", True):
            continue
        out.append((int(ident), str(props.get("label", "")), int(props.get("toggle-state", -1)),
                    str(props.get("type", "standard"))))
    return out


def main():
    cmd = sys.argv[1]
    if cmd == "watch":
        watch(sys.argv[2])
    elif cmd == "layout":
        for _, label, state, kind in entries(menu(sys.argv[2], sys.argv[3])):
            print("%s|%d|%s" % (label, state, kind))
    elif cmd == "middle":
        item = dbus.SessionBus().get_object(sys.argv[2], sys.argv[3])
        item.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    elif cmd == "click":
        m = menu(sys.argv[2], sys.argv[3])
        for ident, label, _, _ in entries(m):
            if label == sys.argv[4]:
                m.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                        dbus_interface="com.canonical.dbusmenu")
                return
        sys.exit("no item " + sys.argv[4])


main()
