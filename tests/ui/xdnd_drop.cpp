// Drops files onto an X window the way a file manager does, over the XDND protocol:
//   xdnd_drop WINDOW X Y FILE...
// (X, Y inside the window). Exits 0 once the target reports the drop finished, 1 otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string uri_list(int argc, char** argv, int first) {
    std::string out;
    for (int i = first; i < argc; ++i) {
        out += "file://";
        // The bytes are taken as unsigned because std::isalnum is undefined for negative values,
        // and so that UTF-8 bytes print as two hex digits.
        for (const unsigned char c : std::string(argv[i])) {
            if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: xdnd_drop WINDOW X Y FILE...\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    // Base 0 accepts a window id in decimal or with an 0x prefix.
    const Window target = std::strtoul(argv[1], nullptr, 0);
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const std::string uris = uri_list(argc, argv, 4);

    auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
    const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"), status = atom("XdndStatus"),
               drop = atom("XdndDrop"), finished = atom("XdndFinished"), selection = atom("XdndSelection"),
               copy = atom("XdndActionCopy"), uri_type = atom("text/uri-list");

    const Window root = DefaultRootWindow(d);
    // Never mapped: it only serves as the drag source named in each message and as the owner of
    // the selection.
    const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    // Ownership comes before the first message, because the target fetches the data by asking the
    // owner of XdndSelection.
    XSetSelectionOwner(d, selection, source, CurrentTime);
    int rx = 0, ry = 0;
    Window child = 0;
    // XdndPosition carries root window coordinates, while the arguments are relative to the
    // target.
    XTranslateCoordinates(d, target, root, x, y, &rx, &ry, &child);

    // Each message names the source window in its first slot. The flush matters because Xlib
    // buffers requests, and the loop below may sleep.
    auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.display = d;
        e.xclient.window = target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(source);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(d, target, False, NoEventMask, &e);
        XFlush(d);
    };
    // The top byte holds the protocol version, 5. The lowest bit is clear, which means the offered
    // types all fit in this message.
    send(enter, 5L << 24, static_cast<long>(uri_type), 0, 0);
    // x sits in the upper 16 bits and y in the lower: (100, 50) packs to 0x640032. The mask keeps
    // a negative y from overwriting x.
    send(position, 0, (static_cast<long>(rx) << 16) | (ry & 0xFFFF), CurrentTime, static_cast<long>(copy));

    bool dropped = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        // XNextEvent blocks on an empty queue, which would defeat the ten-second limit, so the
        // queue is polled first.
        if (!XPending(d)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        // Once the drop is sent, further status messages are ignored, so XdndDrop goes out only
        // once.
        if (e.type == ClientMessage && e.xclient.message_type == status && !dropped) {
            if (!(e.xclient.data.l[1] & 1)) {
                std::fprintf(stderr, "the window refused the drop\n");
                return 1;
            }
            send(drop, 0, CurrentTime, 0, 0);
            dropped = true;
        } else if (e.type == SelectionRequest) {
            const XSelectionRequestEvent& r = e.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = d;
            reply.xselection.requestor = r.requestor;
            reply.xselection.selection = r.selection;
            reply.xselection.target = r.target;
            reply.xselection.time = r.time;
            // None tells the requestor that the conversion failed; it stays so for every type but
            // text/uri-list.
            reply.xselection.property = None;
            if (r.target == uri_type) {
                // The data must be on the requestor's window before the notify below announces it.
                XChangeProperty(d, r.requestor, r.property, uri_type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
                reply.xselection.property = r.property;
            }
            XSendEvent(d, r.requestor, False, NoEventMask, &reply);
            XFlush(d);
        } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
            XCloseDisplay(d);
            return 0;
        }
    }
    std::fprintf(stderr, "no answer from the window\n");
    return 1;
}
