/*
 * Opens one X connection per object and uses it to look up windows, ask one to close and send
 * button events. If the display cannot be opened, its pointer stays null. ok() reports that, and
 * press and release return false, but the other calls hand the pointer straight to Xlib, so ok()
 * must be checked first. A window from find is 0 when no title matches, which viewable answers
 * with false.
 */
#include "support/x_client.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ombrix::test {

struct XClient::Impl {
    Display* dpy = nullptr;
};

XClient::XClient(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->dpy = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

bool XClient::ok() const { return impl_->dpy != nullptr; }

XWindow XClient::find(const std::string& title) {
    Display* dpy = impl_->dpy;
    Window root_ret, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    // Only direct children of the root are searched, so a window placed inside a window manager's
    // frame is not found.
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(dpy, kids[i], &name) && name) {
            if (title == name) found = kids[i];
            XFree(name);
        }
    }
    if (kids) XFree(kids);
    return found;
}

bool XClient::viewable(XWindow w) {
    XWindowAttributes a{};
    return w && XGetWindowAttributes(impl_->dpy, w, &a) && a.map_state == IsViewable;
}

void XClient::request_close(XWindow w) {
    Display* dpy = impl_->dpy;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    // XSendEvent only queues the request; without the flush it could sit in this client's buffer.
    XFlush(dpy);
}

namespace {

bool send_button(Display* dpy, unsigned button, bool down) {
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!dpy || !XTestQueryExtension(dpy, &ev, &err, &major, &minor)) return false;
    XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
    XSync(dpy, False);
    return true;
}

}  // namespace

bool XClient::press(unsigned button) { return send_button(impl_->dpy, button, true); }
bool XClient::release(unsigned button) { return send_button(impl_->dpy, button, false); }

}  // namespace ombrix::test
