/*
 * Puts a new text into the studio reader, supplies four built-in samples, and opens the file
 * picker on a thread of its own. Pasted and edited texts both go through set_reader_document,
 * which stores the text in the settings, builds the document from it, rewrites the recogniser's
 * vocabulary and returns the cursor to the first word. The file picker only delivers a choice
 * through a channel; it touches no application state, so loading the chosen file is left to
 * whoever holds the receiver.
 */
#include "studio/ui/reader_load.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/os/file_dialog.hpp"
#include "shell/main_app.hpp"

namespace ombrix {

namespace {

// Adjacent literals are joined without a separator, so each piece that breaks inside a paragraph
// needs its trailing space, or two words would run together. A double line break divides
// paragraphs.
constexpr std::string_view kSciFiText =
    "The colony ship Meridian had been falling toward the pale star for three hundred years, and "
    "for most of that time nobody aboard had been awake to notice.\n\n"
    "Ines Varga woke first. The cold left her slowly, one finger at a time, while the pod above her "
    "counted down in a voice that sounded patient and faintly disappointed. When the lid opened she "
    "saw that the corridor lights were amber instead of white.\n\n"
    "Amber meant the ship had made a decision without her. She pulled herself along the rail toward "
    "the bridge, past rows of sleepers whose faces were frosted silver, and tried to remember the "
    "last briefing. Something about a signal. Something about a choice.\n\n"
    "On the main screen a new world turned slowly, blue and green and wrapped in white cloud. Below "
    "it, in small careful letters, the ship had written a single line: I found them first.";

constexpr std::string_view kNonFicText =
    "Every sentence you speak begins as a breath. Before a single word leaves your mouth, the "
    "diaphragm has already tightened and pulled air deep into the lungs.\n\n"
    "That air rises through the trachea and meets the vocal folds, two small bands of muscle inside "
    "the larynx. When they close and the pressure builds, they vibrate hundreds of times a second, "
    "and that buzzing is the raw material of the voice.\n\n"
    "The sound is then shaped by the throat, the mouth and the nose. Move the tongue a few "
    "millimetres and a vowel changes completely. Close the lips and you get a consonant.\n\n"
    "Narrators learn to manage all of this for hours at a time. They drink water, rest between "
    "chapters and listen to their own breathing, because a tired voice is heard at once.";

// Each bracketed direction stands on its own line directly above its passage, with a blank line
// before the next one.
constexpr std::string_view kVoReelText =
    "[COMMERCIAL - WARM AND FRIENDLY]\n"
    "Some mornings need more than coffee. They need a kitchen that smells like fresh bread and a "
    "table full of people you love.\n\n"
    "[TRAILER - DARK AND DRAMATIC]\n"
    "In a city that never sleeps, one detective has run out of time, and the truth is closer than "
    "she thinks.\n\n"
    "[EXPLAINER - CLEAR AND UPBEAT]\n"
    "Setting up your new router takes three simple steps, and you can finish all of them in under "
    "five minutes.\n\n"
    "[CHARACTER - GRUFF OLD PIRATE]\n"
    "Ye want the treasure, do ye? Then ye best learn to row, because the map only shows the way to "
    "those who sweat for it.";

// Each entry is a short label, a title and the text. The array's size is part of reader_samples'
// return type, so adding a sample means changing it there as well.
const std::array<ReaderSample, 4> kSamples = {{
    {"MYSTERY", kSampleTitle, kSamplePassage},
    {"SCI-FI", "The Long Fall of the Meridian \u2014 Chapter 1", kSciFiText},
    {"NON-FIC", "The Breathing Voice \u2014 Introduction", kNonFicText},
    {"VO REEL", "Voice-Over Audition Reel", kVoReelText},
}};

// True for an empty text too. Only ASCII white space counts, so a lone no-break space is treated
// as text.
bool only_white_space(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace

const std::array<ReaderSample, 4>& reader_samples() { return kSamples; }

// The strings are taken by value because a caller may pass a setting that is overwritten here, as
// finish_reader_edit does with reader_path.
void set_reader_document(MainApp& app, std::string title, std::string text, std::string path) {
    Settings& s = app.settings();
    s.reader_title = std::move(title);
    s.reader_text = std::move(text);
    s.reader_path = std::move(path);
    s.reader_word_idx = 0;
    // Built from the stored settings, as title and text have been moved from by now. It must come
    // before the vocabulary and the page below, which both read the new document.
    app.reader_document = reader::build_reader_document(s.reader_title, s.reader_text);
    write_script_vocabulary(app.speech_session, document_match_words(app.reader_document));
    app.reader_follow.cursor = 0;
    // An empty document has no word 0 to ask, so the page falls back to 0.
    app.reader_follow.page = app.reader_document.words.empty() ? 0 : app.reader_document.words[0].page;
    app.reader_editing = false;
    app.reader_scroll_request = true;
    // The page count is shown as at least 1, so an empty text reads as 0 words and 1 page.
    app.reader_message = fmt::format("Loaded {} ({} words \u00B7 {} pages)", app.reader_document.title,
                                     app.reader_document.words.size(),
                                     std::max<std::size_t>(app.reader_document.pages.size(), 1));
    // Clears the mark that an earlier failed load may have left, or this message would be shown as
    // an error.
    app.reader_message_is_error = false;
}

void paste_reader_text(MainApp& app, const char* clipboard) {
    // Null is tested first, since a string_view cannot be made from a null pointer. A blank
    // clipboard leaves the current document in place.
    if (!clipboard || only_white_space(clipboard)) return;
    set_reader_document(app, std::string(kClipboardTitle), clipboard, "");
}

// Reloads the edited text under its old title and path, with kCustomTitle standing in for an empty
// title. The cursor goes back to the first word, as with any load.
void finish_reader_edit(MainApp& app) {
    const Settings& s = app.settings();
    // Copied and not referenced, because set_reader_document assigns to reader_title.
    std::string title = s.reader_title.empty() ? std::string(kCustomTitle) : s.reader_title;
    set_reader_document(app, std::move(title), app.reader_edit_text, s.reader_path);
}

// Returns at once; the dialog blocks only its own thread, and the caller looks for the answer in
// the receiver.
Receiver<std::optional<std::string>> spawn_file_picker() {
    // rx is a structured binding, which a return statement does not move by itself, hence the
    // explicit std::move at the end.
    auto [tx, rx] = channel_one_slot<std::optional<std::string>>();
    // The thread owns the only sender, so its end, with or without an answer, is visible at the
    // receiver.
    auto t = NamedThread::spawn("ombrix-file-picker", [tx = std::move(tx)]() mutable {
        static const std::vector<file_dialog::Filter> filters = {
            {"Books & Scripts (*.txt;*.md;*.epub;*.docx;*.odt;*.pdf;*.rtf;*.html;*.srt;*.vtt)",
             {"*.txt", "*.md", "*.markdown", "*.epub", "*.docx", "*.odt", "*.pdf", "*.rtf", "*.html", "*.htm",
              "*.xhtml", "*.srt", "*.vtt"}},
            {"All Files (*.*)", {"*"}},
        };
        (void)tx.send(file_dialog::choose_file("Open Book or Script for Studio Reader", filters));
    });
    // Nothing joins the picker, as a dialog may stay open for any length of time.
    if (t) t->detach();
    else diag("file-dialog", "the file picker thread could not start: {}", t.error().describe());
    // A picker that never started disconnects at once, which the frame takes as no answer.
    return std::move(rx);
}

}  // namespace ombrix
