/*
 * Builds a MainApp on the device lists a test passes in, so widgets can be drawn against real
 * settings and host state without audio hardware.
 */
#pragma once
#include <chrono>
#include <memory>

#include "shell/main_app.hpp"

namespace ombrix::test {

// An application over fake devices whose engine start always fails.
struct AppFixture {
    std::shared_ptr<toolkit::UiContext> ui = std::make_shared<toolkit::UiContext>();
    std::unique_ptr<MainApp> app;
    explicit AppFixture(DeviceLists lists) {
        EngineServices s;
        s.now = [] { return std::chrono::steady_clock::now(); };
        s.start_pipeline = [](EngineConfig, SharedParams) -> Result<std::unique_ptr<PipelineRun>> {
            return fail("no pipeline in widget tests");
        };
        s.list_devices = [lists] { return lists; };
        app = main_app_new(AppCreation{ui, nullptr, {"ombrix"}, true, std::move(s)});
    }
    // The engine is stopped while the application and its context still exist; the members are
    // destroyed after this body.
    ~AppFixture() {
        if (app) app_stop_engine(*app);
    }
};

}  // namespace ombrix::test
