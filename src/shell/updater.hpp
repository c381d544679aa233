#pragma once
// The updater: a check fetches the signed manifest from the update server and compares its
// version with ours; an install downloads the installer, checks it against the manifest while
// it streams in, and starts exactly the verified file. Each runs on a short-lived thread of its
// own; results travel through one shared UpdateState, which the top bar's pill shows.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace ombrix {

inline constexpr std::string_view kOwnVersion = "0.2.16";
inline constexpr std::string_view kInstallerName = "ombrix-setup";

struct UpdateManifest {
    std::string version, sha256, url, notes;
    std::uint64_t size = 0;
};

namespace update_state {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
    UpdateManifest manifest;
};
struct Installing {
    std::string version;
};
struct Launched {
    std::filesystem::path installer;
};
struct Failed {
    std::string text;
};
}  // namespace update_state
using UpdateState = std::variant<update_state::Idle, update_state::Checking, update_state::UpToDate,
                                 update_state::Available, update_state::Installing, update_state::Launched,
                                 update_state::Failed>;

struct UpdaterConfig {
    std::string base;        // https://host[:port], no trailing slash
    std::string public_key;  // Ed25519, the 32 raw bytes in base64
    std::string own_version = std::string(kOwnVersion);
    std::string curl = "curl";
    std::chrono::seconds check_limit{10};
    std::chrono::seconds download_limit{180};
    std::uint64_t max_installer_bytes = std::uint64_t(1) << 30;
    std::filesystem::path temp_root;  // where the private download folder goes; empty: the temporary folder
};

// The build's update server (OMBRIX_UPDATE_BASE in the environment overrides it) and key.
[[nodiscard]] UpdaterConfig updater_config_default();

struct SharedUpdateState {
    std::mutex mu;
    UpdateState state;
    UpdaterConfig config = updater_config_default();  // fixed once threads may run
};

// Starts a check unless a check or an install is under way or an installer was started.
void spawn_update_check(const std::shared_ptr<SharedUpdateState>& state);
// Starts an install unless a check or an install is under way or an installer was started.
void spawn_update_install(const std::shared_ptr<SharedUpdateState>& state, UpdateManifest manifest);
[[nodiscard]] UpdateState update_state_snapshot(const std::shared_ptr<SharedUpdateState>& state);

// The thread bodies, run in place: UpToDate, Available or Failed; Launched or Failed.
[[nodiscard]] UpdateState run_update_check(const UpdaterConfig& config);
[[nodiscard]] UpdateState run_update_install(const UpdaterConfig& config, const UpdateManifest& manifest);

// The manifest's fields; `base` gives the default download address.
[[nodiscard]] std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                                              std::string_view base);
// (major, minor, patch), or nothing when the text is not a version.
[[nodiscard]] std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text);
[[nodiscard]] std::string installer_launch_error(std::string_view error);

// A detached Ed25519 signature (base64) over the exact bytes of `message`.
Status verify_update_signature(std::string_view message, std::string_view signature_base64,
                               std::string_view public_key_base64);
// Download and manifest addresses: https, on the update server's host and port.
Status check_update_address(std::string_view url, std::string_view base);

}  // namespace ombrix
