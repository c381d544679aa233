#pragma once
// Stand-ins, shaped on the Studio's interface, for the calls the shortcuts and the speech
// follow make before the Studio view is built: recording from the keyboard and following the
// narrator's speech do nothing yet; the sentence retake works on the reader document.
#include <cstdint>
#include <string_view>

#include "shell/standins.hpp"
#include "studio/document/reader_document.hpp"

namespace ombrix {

struct MainApp;

// Stand-in: starts or stops a take once the Studio's recorder controls exist; counts its calls.
void toggle_recording(MainApp& app);
[[nodiscard]] std::uint64_t toggle_recording_calls();

// The first word of the cursor's sentence, or of the sentence before when the cursor is
// within two words of its sentence's start. Nothing for an empty document.
void retake_sentence(ReaderFollow& f, const reader::ReaderDocument& d);

// Stand-in: moves nothing until the Studio's follow lands; reports no move.
[[nodiscard]] bool follow_speech(ReaderFollow& f, const reader::ReaderDocument& d, std::uint64_t utterance,
                                 bool final, std::string_view text);

}  // namespace ombrix
