// Claiming a sound card through the device reservation protocol, on a private session bus.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "devices_sandbox.hpp"
#include "platform/audio/endpoint/reserve.hpp"

namespace ombrix {
namespace {

// The suite shares one private dbus-daemon. Its address goes into DBUS_SESSION_BUS_ADDRESS, so the
// session connections made later in this process, by the tests and by Holder alike, reach that
// daemon and not the desktop's.
class Bus : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string out = test::run_capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
        // Both values are printed to descriptor 1, address first and pid on the next line. For
        // output "unix:abc", newline, "4321", newline, the address is "unix:abc" and stoi reads
        // 4321, stopping at the last newline.
        const auto nl = out.find('\n');
        address_ = out.substr(0, nl);
        pid_ = std::stoi(out.substr(nl + 1));
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        // pid_ is still 0 if the daemon did not start, and kill(0, ...) would signal the whole
        // process group, the test runner included.
        if (pid_ > 0) kill(pid_, SIGTERM);
    }

    static DBusConnection* connect() {
        DBusError err;
        dbus_error_init(&err);
        DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        dbus_error_free(&err);
        // Bus connections from libdbus exit the process on disconnect by default, so without this,
        // losing the daemon would end the test program.
        if (c) dbus_connection_set_exit_on_disconnect(c, false);
        return c;
    }
    // Asks the daemon over a fresh connection, so the answer does not depend on the connection
    // that holds the name. A private connection has to be closed before its last unref.
    static bool owned(const std::string& name) {
        DBusConnection* c = connect();
        DBusError err;
        dbus_error_init(&err);
        const bool has = dbus_bus_name_has_owner(c, name.c_str(), &err);
        dbus_error_free(&err);
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return has;
    }

    static std::string address_;
    static int pid_;
};
std::string Bus::address_;
int Bus::pid_ = 0;

// Holds a card the way a sound server does: replaceable, answering release requests.
class Holder {
public:
    Holder(int card, bool grant) : conn_(Bus_connect()), grant_(grant) {
        DBusError err;
        dbus_error_init(&err);
        name_ = "org.freedesktop.ReserveDevice1.Audio" + std::to_string(card);
        // Allowing replacement lets another client take the name while this Holder is still
        // connected. That is how a granted claim can succeed before the Holder is destroyed.
        dbus_bus_request_name(conn_, name_.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE | DBUS_NAME_FLAG_ALLOW_REPLACEMENT, &err);
        dbus_error_free(&err);
        thread_ = std::thread([this] {
            while (!done_.load()) {
                // The 20 ms timeout limits how long the loop blocks before it looks at done_
                // again, and so how long the destructor's join waits.
                dbus_connection_read_write(conn_, 20);
                while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
                    if (dbus_message_is_method_call(m, "org.freedesktop.ReserveDevice1", "RequestRelease")) {
                        requests_.fetch_add(1);
                        DBusMessage* r = dbus_message_new_method_return(m);
                        // The append call reads a dbus_bool_t through the pointer, which is wider
                        // than a C++ bool, so grant_ is copied first.
                        dbus_bool_t answer = grant_;
                        dbus_message_append_args(r, DBUS_TYPE_BOOLEAN, &answer, DBUS_TYPE_INVALID);
                        dbus_connection_send(conn_, r, nullptr);
                        dbus_connection_flush(conn_);
                        dbus_message_unref(r);
                    }
                    dbus_message_unref(m);
                }
            }
        });
    }
    ~Holder() {
        done_.store(true);
        // The thread uses conn_, so it must have ended before the connection is closed.
        thread_.join();
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
    }
    int requests() const { return requests_.load(); }

private:
    static DBusConnection* Bus_connect() {
        DBusError err;
        dbus_error_init(&err);
        DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        dbus_error_free(&err);
        dbus_connection_set_exit_on_disconnect(c, false);
        return c;
    }
    DBusConnection* conn_;
    bool grant_;
    std::string name_;
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(Bus, AFreeCardIsClaimedAndGivenBack) {
    auto r = audio::reserve_audio_device(7);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(owned("org.freedesktop.ReserveDevice1.Audio7"));
    r->reset();
    // Polled, because the bus may drop the name a little after reset returns.
    EXPECT_TRUE(test::poll_until([] { return !owned("org.freedesktop.ReserveDevice1.Audio7"); }));
}

TEST_F(Bus, TheHolderIsAskedToLetGo) {
    {
        Holder h(8, true);
        auto r = audio::reserve_audio_device(8);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(h.requests(), 1);
    }
    {
        Holder h(9, false);
        auto r = audio::reserve_audio_device(9);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "sound card 9 is in use by another program");
        EXPECT_EQ(h.requests(), 1);
    }
}

TEST_F(Bus, NoSessionBusMeansNothingToClaim) {
    // Copied into a string because setenv may invalidate the pointer getenv returned. It is put
    // back at the end for the tests that share the bus.
    const std::string keep = getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_TRUE(audio::reserve_audio_device(3));
    setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

}  // namespace
}  // namespace ombrix
