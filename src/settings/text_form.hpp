#pragma once
// The stored text of Settings: one compact line of names, numbers, strings and the
// punctuation ( ) [ ] : , with nested records written without names.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "settings/settings.hpp"

namespace ombrix {

inline constexpr int kTextNestingLimit = 128;

// The compact writer: appends to a text buffer, with a nesting budget of 128 levels.
class TextWriter {
public:
    explicit TextWriter(std::string& out, int budget = kTextNestingLimit) : out_(out), budget_(budget) {}

    std::string& out() { return out_; }
    // Takes one level of the budget for a value about to be written; fails when none is left.
    Status enter();
    void leave() { ++budget_; }

private:
    std::string& out_;
    int budget_;
};

// One record being written: "(" on open, "," between fields, ")" on close.
class RecordWriter {
public:
    explicit RecordWriter(TextWriter& w) : w_(w) {}
    Status open();
    Status close();
    // "," unless first, the name, ":"; then `value` writes the value inside one level.
    template <class Fn>
    Status field(std::string_view name, Fn&& value);
    TextWriter& writer() { return w_; }

private:
    Status name(std::string_view name);
    TextWriter& w_;
    bool first_ = true;
};

// Writes the whole record into the writer's buffer. On failure the buffer holds a partial
// text, which the caller drops.
Status serialize_settings(const Settings& s, TextWriter& w);

// The six fields with writers of their own.
Status serialize_eq_gain_db(RecordWriter& rec, const std::array<float, 5>& gains);
Status serialize_eq_bands(RecordWriter& rec, const std::vector<EqBandCfg>& bands);
Status serialize_custom_presets(RecordWriter& rec, const std::vector<CustomPreset>& presets);
Status serialize_graph_nodes(RecordWriter& rec, const std::vector<BlueprintNode>& nodes);
Status serialize_graph_wires(RecordWriter& rec, const std::vector<BlueprintWire>& wires);
Status serialize_rec_format(RecordWriter& rec, RecFormat format);

// The whole text of a record, or the writer's error.
Result<std::string> settings_to_text(const Settings& s);

// The value forms, appended to `out`.
void append_f32(std::string& out, float v);
void append_string_literal(std::string& out, std::string_view text);

// Position of the field of that exact name in the written order, or the record's field count
// for any other name (the reader then skips that field's value).
std::size_t settings_field_index(std::string_view name);
std::size_t custom_preset_field_index(std::string_view name);
std::size_t eq_band_cfg_field_index(std::string_view name);

// What a stored preset gets for a field its text lacks.
CustomPreset custom_preset_default();

// Reads a whole stored text. Missing Settings fields take settings_default (a missing
// highcut_on is false and a missing highcut_hz 0); unknown fields are skipped; anything
// malformed fails the whole load, with the line and column where reading stopped.
Result<Settings> deserialize_settings(std::string_view text);

template <class Fn>
Status RecordWriter::field(std::string_view field_name, Fn&& value) {
    if (auto st = name(field_name); !st) return st;
    if (auto st = w_.enter(); !st) return st;
    Status st = value(w_);
    w_.leave();
    return st;
}

}  // namespace ombrix
