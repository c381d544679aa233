#pragma once
// The STUDIO view: the reader on the left (toolbar, follow bar, message line, the page sheet,
// page navigation, the script editor), the split handle, the recording column on the right.
#include <cstdint>
#include <string>

#include "shell/palette.hpp"
#include "studio/speech/follow.hpp"

namespace ombrix {

struct MainApp;

[[nodiscard]] float studio_ratio_after_drag(float left, float drag, float available);

// "PAGE 01 / 03  ·  WORD 001 / 450  ·    0%"
[[nodiscard]] std::string page_nav_text(std::uint64_t page, std::uint64_t pages, std::uint64_t cursor, std::uint64_t words);
// A- and A+: 1.5 pt steps within 13..28.
[[nodiscard]] float reader_font_step(float size, float step);

enum class FollowBadge : std::uint8_t { WordLock, Listening, Ready };
[[nodiscard]] FollowBadge follow_badge(const ReaderFollow& f, bool follow_voice);
[[nodiscard]] const char* follow_badge_label(FollowBadge b);

// Turns to page p (limited to the document), the cursor on its first word; `scroll` asks the
// sheet to bring that word into view.
void turn_reader_page(MainApp& app, std::uint64_t p, bool scroll = true);

// The whole STUDIO view at the cursor: `width` × `height`.
void studio_split(MainApp& app, const Palette& pal, float width, float height);

}  // namespace ombrix
