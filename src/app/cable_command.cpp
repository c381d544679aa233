/*
 * Carries out the create, remove and status verbs for the virtual audio cable and returns the exit
 * code. Each verb asks the audio layer first and prints afterwards, with results on standard
 * output and errors on standard error. create and remove report to memory.remember only after they
 * succeed, so a failure leaves the remembered choice alone.
 */
#include "app/cable_command.hpp"

#include <cstdio>
#include <string>

#include "platform/audio/shared/shared_audio.hpp"

namespace ombrix {
namespace {

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

void explain() {
    say(fmt::format("  \"{}\": the output Ombrix plays into (output_device)", audio::kCableInputName));
    say(fmt::format("  \"{}\": choose it as the microphone in the program that should hear Ombrix",
                    audio::kCableOutputName));
}

// Returns the exit code 1, so a caller can print and leave in one statement.
int failed(const Error& e) {
    std::fprintf(stderr, "ombrix cable: %s\n", e.describe().c_str());
    return 1;
}

}  // namespace

int run_cable_command(std::string_view verb, const CableMemory& memory) {
    int rc = 0;
    if (verb == "create") {
        auto before = audio::virtual_cable_state();
        if (!before) return failed(before.error());
        // A cable that is only partly loaded is not complete, so it goes through creation too.
        if (!before->complete()) {
            if (auto st = audio::create_virtual_cable(); !st) return failed(st.error());
            say("Made the virtual cable:");
        } else {
            say("The virtual cable is there already:");
        }
        explain();
        say("The sound server keeps it until it stops; Ombrix makes it again when it finds it missing.");
        // Runs for a cable that was already there as well. The callback may be empty, hence the
        // test.
        if (memory.remember) memory.remember(true);
    } else if (verb == "remove") {
        auto was = audio::remove_virtual_cable();
        if (!was) return failed(was.error());
        say(was->any() ? "Removed the virtual cable." : "No virtual cable of Ombrix's is loaded.");
        // Also recorded when there was nothing to remove, which still turns off remaking the
        // cable.
        if (memory.remember) memory.remember(false);
    } else if (verb == "status") {
        auto st = audio::virtual_cable_state();
        if (!st) return failed(st.error());
        if (st->complete()) {
            say("The virtual cable is loaded:");
            explain();
        } else {
            say(st->any() ? "Part of the virtual cable is loaded; `ombrix cable create` makes the rest."
                          : "No virtual cable is loaded; `ombrix cable create` makes one.");
            // A missing or partial cable gives exit code 1, so a script can test for it without
            // reading the text.
            rc = 1;
        }
        say(memory.made ? "Ombrix made it and makes it again when it finds it missing."
                        : "Ombrix does not make it again by itself.");
    } else {
        // The verb is a string_view and need not end in a null, so its length is passed along.
        std::fprintf(stderr, "ombrix cable: unknown command \"%.*s\"; use create, remove or status\n",
                     static_cast<int>(verb.size()), verb.data());
        // Keeps a mistyped verb apart from the 1 of a failed or incomplete cable.
        return 2;
    }
    std::fflush(stdout);
    return rc;
}

}  // namespace ombrix
