#pragma once
// Every text the reader shows arrives through set_reader_document: files (the dialog, a drop),
// the sample scripts, the clipboard and the editor.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"

namespace ombrix {

struct MainApp;

struct ReaderSample {
    std::string_view label;
    std::string_view title;
    std::string_view text;
};
[[nodiscard]] const std::array<ReaderSample, 4>& reader_samples();

inline constexpr std::string_view kClipboardTitle = "Clipboard Script";
inline constexpr std::string_view kCustomTitle = "Custom Script";

// Stores the text in Settings, rebuilds the document and the recogniser's vocabulary, puts the
// cursor on the first word, leaves the editor and says what was loaded.
void set_reader_document(MainApp& app, std::string title, std::string text, std::string path);
// PASTE: the clipboard's text as "Clipboard Script"; nothing when it holds only white space.
void paste_reader_text(MainApp& app, const char* clipboard);
// DONE: the editor's text under the stored title.
void finish_reader_edit(MainApp& app);

// The open-file dialog on the thread "ombrix-file-picker"; the answer arrives once.
[[nodiscard]] Receiver<std::optional<std::string>> spawn_file_picker();

}  // namespace ombrix
