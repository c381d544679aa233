#pragma once
// Driver-mode capture: the installed drivers, and "ombrix-asio", which loads one at 48 kHz with a
// chosen buffer size and hands each buffer switch to the capture sample path. The driver calls
// back on threads of its own; the callbacks reach the running capture only through one
// process-wide slot, emptied (and drained of callbacks in flight) before anything is freed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/thread.hpp"
#include "engine/capture/capture.hpp"
#include "platform/audio/driver/driver.hpp"

namespace ombrix {

struct AsioDriverInfo {
    std::string name;
    std::string clsid;
};

struct AsioCaptureHandle {
    NamedThread thread;       // the engine joins it after setting the stop flag
    std::string status_text;  // "ASIO 2 ch, 48000 Hz, buffer 256"
};

inline constexpr std::string_view kAsioResetText = "ASIO driver requested reset — click RECONNECT";

// True when a sorts before b: both lower-cased by the full Unicode mapping, then compared bytewise.
bool cmp_ignore_case(std::string_view a, std::string_view b);

std::vector<AsioDriverInfo> list_asio_drivers();
Result<AsioDriverInfo> find_asio_driver(std::string_view name);
Result<std::unique_ptr<audio::Driver>> asio_create_driver(std::string_view clsid);
std::string asio_cstr_to_string(audio::Driver& driver);

// The buffer size for what the driver reports and an optional size of the user's.
long choose_asio_buffer_size(long min, long max, long preferred, long granularity, std::optional<long> custom);

// Blocks until the thread has opened the driver or failed.
Result<AsioCaptureHandle> start_asio_capture(std::string_view name, std::optional<long> custom_buffer,
                                             CaptureState state, std::shared_ptr<std::atomic<bool>> stop_flag);

// The driver's control panel: through the running capture when there is one, else on
// "ombrix-asio-panel", which loads the named driver for about a second.
void open_asio_panel(std::string_view name);

// The driver's callbacks.
void asio_buffer_switch(long index, bool direct_process);
long asio_message_cb(long selector, long value, void* message, double* opt);
void* asio_time_info_cb(void* params, long index, bool direct_process);

}  // namespace ombrix
