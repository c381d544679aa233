// Stand-in until the runtime lands: every start fails cleanly, so model modes pass audio through.
#include "engine/ns/dfn3/runtime.hpp"

namespace ombrix::dfn3 {

struct Model {};

Result<std::shared_ptr<const Model>> load_model_archive(std::span<const std::uint8_t>) {
    return std::unexpected(Error("the DeepFilterNet runtime is not built yet").with_context("reading DeepFilterNet model"));
}

Result<std::unique_ptr<Runtime>> Runtime::create(std::shared_ptr<const Model>, const RuntimeParams&) {
    return std::unexpected(Error("the DeepFilterNet runtime is not built yet").with_context("starting DeepFilterNet"));
}

std::span<const std::uint8_t> best_model_archive() { return {}; }
std::span<const std::uint8_t> fast_model_archive() { return {}; }

}  // namespace ombrix::dfn3
