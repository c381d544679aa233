#pragma once
// Driver-mode capture: a process-wide list of audio drivers and the calls a loaded driver answers,
// in the shape of the classic driver interface (init, channels, buffer sizes, double buffers
// switched by a callback, a message callback for reset requests, a control panel). The built-in
// provider is JACK: one driver "JACK" while a server answers. Tests register fake providers.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::audio {

// Driver call results.
inline constexpr long kDriverOk = 0;
inline constexpr long kDriverNotPresent = -1000;
inline constexpr long kDriverHwMalfunction = -999;
inline constexpr long kDriverInvalidParameter = -998;
inline constexpr long kDriverInvalidMode = -997;
inline constexpr long kDriverNoClock = -995;
inline constexpr long kDriverNoMemory = -994;

// Sample types a driver reports for a channel.
inline constexpr std::int32_t kDriverInt16MSB = 0;
inline constexpr std::int32_t kDriverInt32MSB = 2;
inline constexpr std::int32_t kDriverInt16LSB = 16;
inline constexpr std::int32_t kDriverInt24LSB = 17;
inline constexpr std::int32_t kDriverInt32LSB = 18;
inline constexpr std::int32_t kDriverFloat32LSB = 19;
inline constexpr std::int32_t kDriverFloat64LSB = 20;

// Message selectors.
inline constexpr long kDriverSelectorSupported = 1;
inline constexpr long kDriverEngineVersion = 2;
inline constexpr long kDriverResetRequest = 3;
inline constexpr long kDriverBufferSizeChange = 4;
inline constexpr long kDriverResyncRequest = 5;
inline constexpr long kDriverLatenciesChanged = 6;
inline constexpr long kDriverSupportsTimeInfo = 7;

inline constexpr std::size_t kDriverErrorMessageBytes = 128;

struct DriverBufferInfo {
    bool is_input = true;
    long channel = 0;
    void* buffers[2] = {nullptr, nullptr};  // filled by create_buffers
};

struct DriverChannelInfo {
    long channel = 0;
    bool is_input = true;
    bool is_active = false;
    long group = 0;
    std::int32_t type = kDriverInt32LSB;
    char name[32] = {};
};

// The driver calls these on threads of its own choosing; they carry no context.
struct DriverCallbacks {
    void (*buffer_switch)(long index, bool direct_process);
    void (*sample_rate_changed)(double rate);
    long (*message)(long selector, long value, void* message, double* opt);
    void* (*buffer_switch_time_info)(void* params, long index, bool direct_process);
};

class Driver {
public:
    virtual ~Driver() = default;  // releases the driver
    virtual bool init(void* window) = 0;
    // Writes the last error as a zero-terminated text into a 128-byte buffer.
    virtual void get_error_message(char* buffer) = 0;
    virtual long start() = 0;
    virtual long stop() = 0;
    virtual long get_channels(long* inputs, long* outputs) = 0;
    virtual long get_buffer_size(long* min, long* max, long* preferred, long* granularity) = 0;
    virtual long get_sample_rate(double* rate) = 0;
    virtual long set_sample_rate(double rate) = 0;
    virtual long get_channel_info(DriverChannelInfo* info) = 0;
    virtual long create_buffers(DriverBufferInfo* infos, long count, long size, const DriverCallbacks* callbacks) = 0;
    virtual long dispose_buffers() = 0;
    virtual long control_panel() = 0;
};

// One registered driver, as a provider lists it.
struct DriverRegistryEntry {
    std::string key;                          // the entry's own name
    std::optional<std::string> clsid;         // the id create_driver takes
    std::optional<std::string> server_path;   // the file that serves the driver
    std::optional<std::string> description;
};

struct DriverCreateError {
    bool invalid_id = false;  // the id is malformed
    std::uint32_t code = 0;
};

class DriverProvider {
public:
    virtual ~DriverProvider() = default;
    virtual std::vector<DriverRegistryEntry> entries() = 0;
    // Absent when the id is not this provider's.
    virtual std::optional<std::expected<std::unique_ptr<Driver>, DriverCreateError>> create(std::string_view clsid) = 0;
};

// Every provider's entries in registration order (the built-in one first, while enabled).
std::vector<DriverRegistryEntry> driver_registry_entries();
std::expected<std::unique_ptr<Driver>, DriverCreateError> create_driver(std::string_view clsid);

void add_driver_provider(std::shared_ptr<DriverProvider> p);
void remove_driver_provider(const std::shared_ptr<DriverProvider>& p);
// Tests turn the JACK provider off so a server elsewhere on the machine cannot change their lists.
void set_builtin_drivers_enabled(bool on);

}  // namespace ombrix::audio
