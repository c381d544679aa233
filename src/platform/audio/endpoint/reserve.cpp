/*
 * Claims a sound card by owning its name on the session bus, and hands the claim back when the
 * returned object is destroyed. The function tries the name, asks a present owner to let go if it
 * is taken, then tries once more. The bus connection made on the way belongs to the function until
 * success, when it passes to the reservation; each failure after connecting closes it instead.
 */
#include "platform/audio/endpoint/reserve.hpp"

#include <dbus/dbus.h>

#include <climits>
#include <string>

#include <fmt/format.h>

namespace ombrix::audio {

namespace {

class BusReservation final : public DeviceReservation {
public:
    BusReservation(DBusConnection* c, std::string name) : conn_(c), name_(std::move(name)) {}
    // Expects to be the sole user of the connection. The name goes first, while the connection is
    // still open, and a private connection must be closed before its last reference is dropped. An
    // error from the release is discarded, since a destructor has nobody to report it to.
    ~BusReservation() override {
        DBusError err;
        dbus_error_init(&err);
        dbus_bus_release_name(conn_, name_.c_str(), &err);
        dbus_error_free(&err);
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
    }

private:
    DBusConnection* conn_;
    std::string name_;
};

class NoReservation final : public DeviceReservation {};

std::string bus_text(const DBusError& e) {
    return fmt::format("the device reservation failed: {}", e.message ? e.message : "unknown error");
}

}  // namespace

EndpointResult<std::unique_ptr<DeviceReservation>> reserve_audio_device(int card) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!conn) {
        dbus_error_free(&err);
        // No session bus counts as success, so a caller can't tell this empty reservation from a
        // real one.
        return std::unique_ptr<DeviceReservation>(std::make_unique<NoReservation>());
    }
    // libdbus ends the whole process by default when a bus connection obtained this way is lost.
    dbus_connection_set_exit_on_disconnect(conn, false);
    // Callers build the text from err before this runs, so freeing err here doesn't touch the
    // message.
    auto drop = [&](std::string text) {
        dbus_error_free(&err);
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return endpoint_fail(std::move(text));
    };

    const std::string name = fmt::format("org.freedesktop.ReserveDevice1.Audio{}", card);
    const std::string path = fmt::format("/org/freedesktop/ReserveDevice1/Audio{}", card);
    int rc = dbus_bus_request_name(conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (rc < 0) return drop(bus_text(err));
    if (rc == DBUS_REQUEST_NAME_REPLY_EXISTS) {
        // Ask the owner to give the card up; the highest priority, as the user asked for it.
        DBusMessage* m = dbus_message_new_method_call(name.c_str(), path.c_str(), "org.freedesktop.ReserveDevice1",
                                                      "RequestRelease");
        if (!m) return drop("the device reservation failed: out of memory");
        dbus_int32_t priority = INT_MAX;
        dbus_message_append_args(m, DBUS_TYPE_INT32, &priority, DBUS_TYPE_INVALID);
        // Blocks for up to five seconds. A timeout or an error reply gives null, which leaves
        // granted false and so counts as a refusal.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m, 5000, &err);
        dbus_message_unref(m);
        dbus_bool_t granted = false;
        if (reply) {
            if (!dbus_message_get_args(reply, &err, DBUS_TYPE_BOOLEAN, &granted, DBUS_TYPE_INVALID)) granted = false;
            dbus_message_unref(reply);
        }
        // A failed call leaves err set, and libdbus wants a clear one for the next request.
        dbus_error_free(&err);
        dbus_error_init(&err);
        if (!granted) return drop(fmt::format("sound card {} is in use by another program", card));
        rc = dbus_bus_request_name(conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE | DBUS_NAME_FLAG_REPLACE_EXISTING, &err);
        if (rc < 0) return drop(bus_text(err));
    }
    // Also catches an owner that agreed to release but still holds the name at the second request.
    if (rc != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && rc != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER)
        return drop(fmt::format("sound card {} is in use by another program", card));
    return std::unique_ptr<DeviceReservation>(std::make_unique<BusReservation>(conn, name));
}

}  // namespace ombrix::audio
