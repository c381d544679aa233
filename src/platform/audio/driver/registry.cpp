/*
 * Keeps the process-wide list of driver providers and answers listing and creation requests from
 * it. Both requests take a snapshot of the list under the lock and then query the providers
 * without it, built-in one first while enabled.
 */
#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/audio/driver/driver.hpp"
#include "platform/audio/driver/jack_driver.hpp"

namespace ombrix::audio {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<std::shared_ptr<DriverProvider>> providers;
    std::shared_ptr<DriverProvider> builtin = make_jack_provider();
    bool builtin_on = true;

    // The copied shared_ptrs keep providers alive after the lock is gone, so a provider may itself
    // add or remove providers while being asked. One removed meanwhile may still get a call.
    std::vector<std::shared_ptr<DriverProvider>> all() {
        std::lock_guard lk(mu);
        std::vector<std::shared_ptr<DriverProvider>> out;
        if (builtin_on) out.push_back(builtin);
        out.insert(out.end(), providers.begin(), providers.end());
        return out;
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::vector<DriverRegistryEntry> driver_registry_entries() {
    std::vector<DriverRegistryEntry> out;
    for (auto& p : registry().all()) {
        auto e = p->entries();
        out.insert(out.end(), std::make_move_iterator(e.begin()), std::make_move_iterator(e.end()));
    }
    return out;
}

std::expected<std::unique_ptr<Driver>, DriverCreateError> create_driver(std::string_view clsid) {
    // CO_E_CLASSSTRING and REGDB_E_CLASSNOTREG: the codes this kind of failure has always carried.
    if (clsid.empty() || clsid.find_first_of(" \t\r\n") != std::string_view::npos)
        return std::unexpected(DriverCreateError{true, 0x800401F3u});
    // The first provider that knows the id ends the search, even if its answer is an error.
    for (auto& p : registry().all())
        if (auto r = p->create(clsid)) return std::move(*r);
    return std::unexpected(DriverCreateError{false, 0x80040154u});
}

void add_driver_provider(std::shared_ptr<DriverProvider> p) {
    std::lock_guard lk(registry().mu);
    registry().providers.push_back(std::move(p));
}

void remove_driver_provider(const std::shared_ptr<DriverProvider>& p) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // Drops every copy of p, should it have been added twice; an unknown p changes nothing.
    r.providers.erase(std::remove(r.providers.begin(), r.providers.end(), p), r.providers.end());
}

void set_builtin_drivers_enabled(bool on) {
    std::lock_guard lk(registry().mu);
    registry().builtin_on = on;
}

}  // namespace ombrix::audio
