#pragma once
// What the AI voice worker is doing, as the panel shows it. Shared by the client thread, the
// worker's log thread and the UI; each holds the lock for one assignment or one copy.
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace ombrix {

struct RvcNotInstalled {
    bool operator==(const RvcNotInstalled&) const = default;
};
struct RvcIdle {
    bool operator==(const RvcIdle&) const = default;
};
struct RvcLoading {
    std::string model;
    bool operator==(const RvcLoading&) const = default;
};
struct RvcReady {
    std::string device;  // what runs the worker; empty: not known to the program
    std::string model;
    float worker_ms = 0.0f;
    bool operator==(const RvcReady&) const = default;
};
struct RvcError {
    std::string text;
    bool operator==(const RvcError&) const = default;
};
using RvcStatus = std::variant<RvcNotInstalled, RvcIdle, RvcLoading, RvcReady, RvcError>;

class RvcStatusCell {
public:
    explicit RvcStatusCell(RvcStatus s) : status_(std::move(s)) {}
    void set(RvcStatus s) {
        std::lock_guard lk(mu_);
        status_ = std::move(s);
    }
    [[nodiscard]] RvcStatus get() const {
        std::lock_guard lk(mu_);
        return status_;
    }
    // Runs f on the status under the lock (for in-place updates and checks).
    template <class F>
    auto with(F&& f) {
        std::lock_guard lk(mu_);
        return f(status_);
    }

private:
    mutable std::mutex mu_;
    RvcStatus status_;
};
using SharedRvcStatus = std::shared_ptr<RvcStatusCell>;

}  // namespace ombrix
