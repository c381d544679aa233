#pragma once
// Choice rows (a strip of touching pills over a small table of named values) and the device
// combo (a label and a drop-down of device names bound to a Settings string).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/palette.hpp"
#include "ui/widgets/buttons.hpp"

namespace ombrix::ui {

template <class V>
struct OptionEntry {
    V value;
    std::string_view label;
};
using OptionEntryU8 = OptionEntry<std::uint8_t>;
using OptionEntryU32 = OptionEntry<std::uint32_t>;

// max(n × 7.4 + 18, 52) rounded to whole pixels, n the label's characters.
[[nodiscard]] float option_pill_width(std::string_view label);
[[nodiscard]] ControlColors option_colors(const Palette& p, bool selected, bool enabled, bool hovered);

// One pill per entry, the one equal to `current` selected; a click while enabled stores its value.
// True when the value changed. Lay it out in a row of its own (it sets the item spacing to 0).
// The row's id comes from its labels: push an id around two rows with the same labels.
bool option_row_u8(const Palette& p, std::uint8_t& current, std::span<const OptionEntryU8> table, bool enabled);
bool option_row_u32(const Palette& p, std::uint32_t& current, std::span<const OptionEntryU32> table, bool enabled);

// The rows of a device drop-down's list, in order.
struct DeviceRow {
    std::string text;
    bool selected = false;
    bool is_none = false;
    bool operator==(const DeviceRow&) const = default;
};
[[nodiscard]] std::vector<DeviceRow> device_combo_rows(bool allow_none, const std::string& name,
                                                       std::span<const std::string> list);
// What the drop-down's face shows: the name, or "None" for the empty one.
[[nodiscard]] std::string device_combo_face(const std::string& name);

// The popup body; true when the name changed.
bool device_combo_list(bool allow_none, std::string& name, std::span<const std::string> list);
// The 82 × 18 label cell and a 220 px drop-down keyed by `id_salt`; true when the name changed.
bool device_combo(std::string_view label, std::string& name, std::string_view id_salt, bool allow_none,
                  std::span<const std::string> list);
// One row with the device combo; the name is edited in place (a Settings field, which the
// application compares each frame to restart a running engine).
void device_picker_row(std::string_view id_salt, std::string_view label, std::string& name,
                       std::span<const std::string> list, bool allow_none);

}  // namespace ombrix::ui
