/*
 * Holds one X connection for sending button events and looks for XTEST once, while connecting. An
 * unreachable server and one without the extension both end in a null display, so ok() covers the
 * two cases and sending returns false. XSync after each event waits until the server has processed
 * it.
 */
#include "support/xtest_button.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ombrix::test {

struct XTestButton::Conn {
    Display* dpy = nullptr;
};

XTestButton::XTestButton(const std::string& display) : conn_(std::make_unique<Conn>()) {
    conn_->dpy = XOpenDisplay(display.c_str());
    int ev = 0, err = 0, major = 0, minor = 0;
    if (conn_->dpy && !XTestQueryExtension(conn_->dpy, &ev, &err, &major, &minor)) {
        XCloseDisplay(conn_->dpy);
        conn_->dpy = nullptr;
    }
}

XTestButton::~XTestButton() {
    if (conn_->dpy) XCloseDisplay(conn_->dpy);
}

bool XTestButton::ok() const { return conn_->dpy != nullptr; }

namespace {

bool send(Display* dpy, unsigned button, bool down) {
    if (!dpy) return false;
    XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
    XSync(dpy, False);
    return true;
}

}  // namespace

bool XTestButton::press(unsigned button) { return send(conn_->dpy, button, true); }
bool XTestButton::release(unsigned button) { return send(conn_->dpy, button, false); }

}  // namespace ombrix::test
