/*
 * Works out where cards, pins, wires and panels lie, and what the cards say, from values passed
 * in; it holds no state of its own. Placement maps graph units to screen points, and pins, wire
 * curves and wire hit tests are all built on its card rectangle, so they agree with one another.
 * chain_path_ids walks the wires from Input to Output, and auto_align lays the nodes out in that
 * order. The layout functions divide the body among canvas, splitter, strip and toolbar, and the
 * text and meter functions turn settings and live levels into card contents.
 */
#include "ui/patch/geometry.hpp"

#include "engine/dsp/response.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ombrix::ui {
namespace {

// Cubic Bézier point: the four weights sum to 1, so t = 0 gives a and t = 1 gives d, while b and c
// only pull the curve.
Pt cubic(Pt a, Pt b, Pt c, Pt d, float t) {
    const float u = 1 - t;
    const float w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    return {w0 * a.x + w1 * b.x + w2 * c.x + w3 * d.x, w0 * a.y + w1 * b.y + w2 * c.y + w3 * d.y};
}

float seg_len(Pt a, Pt b) { return std::hypot(b.x - a.x, b.y - a.y); }

// A segment of no length has no direction, so the caller's `keep` is returned and the division
// avoided.
Pt unit(Pt a, Pt b, Pt keep) {
    const float l = seg_len(a, b);
    if (l <= 0) return keep;
    return {(b.x - a.x) / l, (b.y - a.y) / l};
}

float distance_to_segment(Pt p, Pt a, Pt b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float l2 = dx * dx + dy * dy;
    if (l2 < 0.0001f) return seg_len(p, a);
    // The projection is clamped to the segment, so past an end the distance is to that end: for
    // (0, 0) to (10, 0) and p = (13, 4), s is 1.3 cut to 1 and the distance is 5. The length test
    // above keeps the divisor away from zero.
    const float s = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l2, 0.0f, 1.0f);
    return seg_len(p, {a.x + s * dx, a.y + s * dy});
}

template <class... A>
Label label(fmt::format_string<A...> f, A&&... a) {
    Label l;
    const auto r = fmt::format_to_n(l.buf.data(), l.buf.size(), f, std::forward<A>(a)...);
    // format_to_n reports the length the full text would have had, even when it was cut to fit, so
    // it is limited to the buffer size.
    l.n = std::min(r.size, l.buf.size());
    return l;
}

Label label_of(std::string_view s) {
    Label l;
    l.n = std::min(s.size(), l.buf.size());
    std::copy_n(s.data(), l.n, l.buf.data());
    return l;
}

// First n characters (not bytes) of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    // Bytes of the form 10xxxxxx continue a character and are taken along with its lead byte, so
    // the cut does not split one. A text shorter than n comes back whole.
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

// Depends on the declaration order of BlueprintKind: a kind placed between Denoise and AiVoice
// will get a number in card_title.
bool is_processor(BlueprintKind k) { return k >= BlueprintKind::Denoise && k <= BlueprintKind::AiVoice; }

// Looked up with fx_preset - 1, so the order must follow the preset numbers 1 to 10.
constexpr std::array<std::string_view, 10> kFxNames = {"FEMALE", "MALE",     "SPONGE", "CRAB",  "TITAN",
                                                       "CHIPMUNK", "ROBOT", "RADIO",  "ALIEN", "CAVE"};


}  // namespace

Polyline wire_bezier_points(Pt a, Pt b) {
    Polyline out;
    // With the target far enough to the right, one S-curve of 33 points is enough. Its handles are
    // 0.55 of the gap, within 48 to 180: a gap of 200 gives 110.
    if (b.x >= a.x + 20) {
        const float c = std::clamp(0.55f * (b.x - a.x), 48.0f, 180.0f);
        for (int k = 0; k <= 32; ++k) out.p[out.n++] = cubic(a, {a.x + c, a.y}, {b.x - c, b.y}, b, k / 32.0f);
        out.p[32] = b;
        return out;
    }
    // Otherwise the wire leaves to the right, runs back along the row g and enters b from the
    // left. Pins at least 86 apart vertically put g halfway, 43 or more from each and so past the
    // 36 of half a card at zoom 1. Closer pins put it 56 below the lower one: 100 and 300 give
    // 200, 100 and 140 give 196.
    const float g = std::fabs(b.y - a.y) >= 86 ? (a.y + b.y) / 2 : std::max(a.y, b.y) + 56;
    for (int k = 0; k <= 12; ++k)
        out.p[out.n++] = cubic(a, {a.x + 46, a.y}, {a.x + 46, g}, {a.x + 22, g}, k / 12.0f);
    const float x0 = a.x + 22, x1 = b.x - 22;
    // Starts at 1, as does the loop after it, because the previous piece has already added the
    // joining point.
    for (int i = 1; i <= 6; ++i) out.p[out.n++] = {x0 + i / 6.0f * (x1 - x0), g};
    for (int k = 1; k <= 12; ++k) out.p[out.n++] = cubic({x1, g}, {b.x - 46, g}, {b.x - 46, b.y}, b, k / 12.0f);
    return out;
}

// t is a share of the line's length, not a curve parameter. For (0, 0), (10, 0), (10, 30) the
// total is 40, so t = 0.5 means 20 along: 10 into the second segment, at (10, 10), heading down.
// Values of t above 1 give the end; an empty line gives a default result.
PointDir polyline_point_at(std::span<const Pt> line, float t) {
    if (line.empty()) return {};
    if (line.size() == 1) return {line[0], {1, 0}};
    float total = 0;
    for (std::size_t i = 1; i < line.size(); ++i) total += seg_len(line[i - 1], line[i]);
    if (total < 0.0001f) return {line[0], {1, 0}};
    const float d = std::min(t, 1.0f) * total;
    float walked = 0;
    Pt dir{1, 0};
    for (std::size_t i = 1; i < line.size(); ++i) {
        const Pt a = line[i - 1], b = line[i];
        const float l = seg_len(a, b);
        dir = unit(a, b, dir);
        if (l < 0.0001f || walked + l >= d) {
            const float f = l < 0.0001f ? 0.0f : std::clamp((d - walked) / l, 0.0f, 1.0f);
            return {{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)}, dir};
        }
        walked += l;
    }
    // Reached when rounding leaves the walked length just short of d.
    return {line.back(), dir};
}

float Placement::card_w() const { return std::round(158 * zoom); }
float Placement::card_h() const { return std::round(72 * zoom); }

// Origin and size are rounded separately, so the edges fall on whole points and the size does not
// flicker during a pan. With zoom 1, no pan and origin 0, a node at (0.5, 0.5) gets l = 513 + 18 =
// 531 and t = 168 + 36 = 204.
Rect Placement::card(const BlueprintNode& n) const {
    const float l = std::round(ox + pan_x + (n.x * 1026 + 18) * zoom);
    const float t = std::round(oy + pan_y + (n.y * 336 + 36) * zoom);
    return {l, t, l + card_w(), t + card_h()};
}
Pt Placement::in_pin(const BlueprintNode& n) const {
    const Rect r = card(n);
    return {r.l, r.t + card_h() / 2};
}
Pt Placement::out_pin(const BlueprintNode& n) const {
    const Rect r = card(n);
    return {r.r, r.t + card_h() / 2};
}
// The reverse of card(), but for the card's centre: 97 is 18 plus half of 158, and 72 is 36 plus
// half of 72. A node placed at the result is therefore centred on p, unless the clamp moves it.
// Zoom must not be zero.
Pt Placement::graph_at(Pt p) const {
    const float gx = ((p.x - ox - pan_x) / zoom - 97) / 1026;
    const float gy = ((p.y - oy - pan_y) / zoom - 72) / 336;
    return {std::clamp(gx, -0.4f, 1.9f), std::clamp(gy, -0.4f, 1.9f)};
}

// The pointer goes into the caller's own storage, so it must not be kept across a change to that
// container. Null means no node has the id.
const BlueprintNode* find_node(std::span<const BlueprintNode> nodes, std::uint32_t id) {
    for (const auto& n : nodes)
        if (n.id == id) return &n;
    return nullptr;
}

Polyline wire_polyline(const Placement& pl, const BlueprintNode& from, const BlueprintNode& to) {
    return wire_bezier_points(pl.out_pin(from), pl.in_pin(to));
}

// Gives the first wire in list order that passes within 11 screen points, not the nearest one.
// Wires with an end that is not among the nodes are passed over.
std::optional<std::size_t> wire_hit_test(std::span<const BlueprintNode> nodes, std::span<const BlueprintWire> wires,
                                         Pt p, const Placement& pl) {
    for (std::size_t i = 0; i < wires.size(); ++i) {
        const BlueprintNode* a = find_node(nodes, wires[i].from);
        const BlueprintNode* b = find_node(nodes, wires[i].to);
        if (!a || !b) continue;
        const Polyline line = wire_polyline(pl, *a, *b);
        for (std::size_t k = 1; k < line.n; ++k)
            if (distance_to_segment(p, line.p[k - 1], line.p[k]) < 11) return i;
    }
    return std::nullopt;
}

bool PathIds::contains(std::uint32_t id) const { return index_of(id) >= 0; }
int PathIds::index_of(std::uint32_t id) const {
    for (std::size_t i = 0; i < n; ++i)
        if (ids[i] == id) return static_cast<int>(i);
    return -1;
}

// Follows, from the first Input, the first wire in list order that leads to an unvisited node
// other than Studio. It does not backtrack: if that choice runs into a dead end the result is
// empty, as it is when either end is missing. Wires 1→4 and 4→9 between Input 1 and Output 9 give
// 1, 4, 9.
PathIds chain_path_ids(std::span<const BlueprintNode> nodes, std::span<const BlueprintWire> wires) {
    PathIds path;
    const BlueprintNode *in = nullptr, *out = nullptr;
    for (const auto& n : nodes) {
        if (!in && n.kind == BlueprintKind::Input) in = &n;
        if (!out && n.kind == BlueprintKind::Output) out = &n;
    }
    if (!in || !out) return path;
    path.ids[path.n++] = in->id;
    std::uint32_t current = in->id;
    while (current != out->id) {
        const BlueprintNode* next = nullptr;
        for (const auto& w : wires) {
            if (w.from != current || path.contains(w.to)) continue;
            const BlueprintNode* t = find_node(nodes, w.to);
            if (!t || t->kind == BlueprintKind::Studio) continue;
            next = t;
            break;
        }
        // The visited check rules out endless loops, and this limit stops the path before a 33rd
        // entry.
        if (!next || path.n >= 32) return {};
        path.ids[path.n++] = next->id;
        current = next->id;
    }
    return path;
}

std::string_view kind_title(BlueprintKind k) {
    switch (k) {
        case BlueprintKind::Input: return "INPUT";
        case BlueprintKind::Hpf: return "HPF";
        case BlueprintKind::Denoise: return "DENOISE";
        case BlueprintKind::Gate: return "GATE";
        case BlueprintKind::Eq: return "EQ // PRO";
        case BlueprintKind::DeEss: return "DE-ESS";
        case BlueprintKind::Comp: return "COMP";
        case BlueprintKind::Limiter: return "LIMITER";
        case BlueprintKind::VoiceFx: return "VOICE FX";
        case BlueprintKind::AiVoice: return "AI VOICE";
        case BlueprintKind::Output: return "OUTPUT";
        case BlueprintKind::Studio: return "STUDIO REC";
    }
    return "";
}

bool stage_active(BlueprintKind k, const Settings& s) {
    switch (k) {
        // The range also guards body_text, which uses ns_mode - 1 as an index once this has
        // returned true.
        case BlueprintKind::Denoise: return s.ns_mode >= 1 && s.ns_mode <= 6;
        case BlueprintKind::Gate: return s.gate_on;
        // The low cut alone keeps the card active, even with eq_on off.
        case BlueprintKind::Eq: return s.eq_on || s.lowcut_on;
        case BlueprintKind::DeEss: return s.deesser_on;
        case BlueprintKind::Comp: return s.comp_on;
        case BlueprintKind::VoiceFx: return s.fx_on;
        case BlueprintKind::AiVoice: return s.ai_on;
        case BlueprintKind::Output: return !s.muted;
        default: return true;
    }
}

Color header_colour(BlueprintKind k, const Palette& p) {
    const Color grey = p.dark ? Color{56, 62, 74, 255} : Color{38, 42, 48, 255};
    switch (k) {
        case BlueprintKind::Denoise: return p.amber;
        case BlueprintKind::Gate:
        case BlueprintKind::Comp:
        case BlueprintKind::Limiter: return grey;
        case BlueprintKind::Eq:
        case BlueprintKind::DeEss: return p.live;
        default: return p.accent;
    }
}

Label card_title(BlueprintKind k, int path_index) {
    // The number is the position in the chain, where Input holds 0, so the processor right after
    // it is #1. A negative index marks a node off the path, which gets the bare title.
    if (is_processor(k) && path_index >= 0) return label("#{} {}", path_index, kind_title(k));
    return label_of(kind_title(k));
}

Label body_text(BlueprintKind k, const Settings& s, const CardLive& live) {
    // Must come before the switch: it keeps an out-of-range ns_mode from reaching the table of
    // modes. A muted Output also reads as bypassed.
    if (!stage_active(k, s)) return label_of("BYPASSED");
    switch (k) {
        case BlueprintKind::Input: return label("CH{} \xC2\xB7 {:+.1f} dB", s.input_channel, s.input_gain_db);
        case BlueprintKind::Denoise: {
            constexpr std::array<std::string_view, 6> modes = {"LIGHT \xC2\xB7 20ms",    "FAST \xC2\xB7 20ms",
                                                               "BEST \xC2\xB7 40ms",     "RTX \xC2\xB7 10ms",
                                                               "RTX+ECHO \xC2\xB7 10ms", "DE-ECHO \xC2\xB7 10ms"};
            return label_of(modes[s.ns_mode - 1]);
        }
        case BlueprintKind::Gate:
            return label("{:.0f} dB \xC2\xB7 {}", s.gate_threshold_db, live.gate_open ? "OPEN" : "SHUT");
        case BlueprintKind::Eq:
            if (s.lowcut_on) return label("HPF {:.0f}Hz \xC2\xB7 {}B", s.lowcut_hz, s.eq_bands.size());
            return label("{} BANDS", s.eq_bands.size());
        case BlueprintKind::DeEss:
            // Reduction of 0.2 dB or less is not shown; the card gives its setting instead. Comp
            // and Limiter follow the same limit.
            if (live.deess_gr_db < -0.2f) return label("GR {:.1f} dB", live.deess_gr_db);
            return label("{:.0f} dB", s.deesser_threshold_db);
        case BlueprintKind::Comp:
            if (live.comp_gr_db < -0.2f) return label("{:.1f}:1 \xC2\xB7 {:.1f}dB", s.comp_ratio, live.comp_gr_db);
            return label("{:.1f}:1", s.comp_ratio);
        case BlueprintKind::Limiter:
            if (live.limiter_gr_db < -0.2f) return label("GR {:.1f} dB", live.limiter_gr_db);
            return label("{:.1f} dB", s.limiter_ceiling_db);
        case BlueprintKind::VoiceFx: {
            const std::string_view name =
                s.fx_preset >= 1 && s.fx_preset <= 10 ? kFxNames[s.fx_preset - 1] : std::string_view("OFF");
            return label("{} \xC2\xB7 {:+.1f}st", name, s.fx_pitch_st);
        }
        case BlueprintKind::AiVoice:
            if (s.ai_model.empty()) return label_of("NO MODEL");
            return label("{} \xC2\xB7 {:+.0f}st", first_chars(s.ai_model, 12), s.ai_pitch_st);
        case BlueprintKind::Output: return label("{:+.1f} dB", s.output_gain_db);
        case BlueprintKind::Studio: return label_of("Book / Singing");
        case BlueprintKind::Hpf: break;
    }
    return {};
}

std::optional<MeterFill> meter_fill(BlueprintKind k, const Settings& s, const CardLive& live, const Palette& p) {
    // Maps -60 to 0 dB onto 0 to 1, so -15 dB fills 0.75.
    auto level = [](float db) { return std::clamp((db + 60) / 60, 0.0f, 1.0f); };
    switch (k) {
        case BlueprintKind::Input: return MeterFill{level(live.in_level_db), false, p.live};
        case BlueprintKind::Output:
            return MeterFill{s.muted ? 0.0f : level(live.out_level_db), false, s.muted ? p.rule : p.ink};
        case BlueprintKind::Gate:
            if (!s.gate_on) return MeterFill{0, false, p.live};
            return live.gate_open ? MeterFill{1, false, p.live} : MeterFill{0.15f, false, p.amber};
        case BlueprintKind::DeEss:
        case BlueprintKind::Comp:
        case BlueprintKind::Limiter: {
            const float g = k == BlueprintKind::DeEss ? live.deess_gr_db
                            : k == BlueprintKind::Comp ? live.comp_gr_db
                                                       : live.limiter_gr_db;
            // Reduction is negative and fills the meter at -12 dB: -6 gives 0.5. Fills of 0.01 or
            // less, about 0.12 dB, become zero so the bar does not tremble at rest.
            const float f = std::clamp(g / -12, 0.0f, 1.0f);
            return MeterFill{f > 0.01f ? f : 0.0f, true, p.accent};
        }
        default: return std::nullopt;
    }
}

// Bands in series multiply their gains, which is a sum in decibels. No bands give a flat 0.
float eq_response_db(std::span<const EqBandCfg> bands, float f) {
    float sum = 0;
    for (const auto& b : bands)
        sum += band_response_db(48000.0f, b, f);
    return sum;
}

float toolbar_width() {
    float w = 0;
    for (const float c : kToolbarWidths) w += c;
    return w + 4 * static_cast<float>(kToolbarWidths.size() - 1);
}

float graph_bottom(std::span<const BlueprintNode> nodes, float zoom, float pan_y) {
    // The origin is 0, so the result is measured from the top of the canvas. It starts at 0, which
    // is also the answer for an empty graph.
    const Placement pl{0, 0, 0, pan_y, zoom};
    float b = 0;
    for (const auto& n : nodes)
        if (n.y <= 1.0f) b = std::max(b, pl.card(n).b);  // the parking row below the view does not count
    return b;
}

PatchLayout patch_layout(Rect body, float stored, bool eq_selected, float bottom, float hint_w) {
    PatchLayout L;
    const float W = body.w(), H = body.h();
    const float minimum = eq_selected ? 270.0f : 245.0f;
    // Room for the graph's lowest card and the hint line under it.
    const float wanted = bottom + 8 + kHintSize + 12;
    // Leaves the canvas at least `wanted` plus 10 points for the splitter and its gaps. With H =
    // 800 and wanted = 430, top is 360, so a stored height of 500 is cut to 360 and the canvas
    // gets 430.
    const float top = std::min(H - 170, H - 10 - wanted);
    // The inner max keeps the upper bound from falling below the lower one in a short body, which
    // std::clamp does not allow.
    L.strip_h = std::clamp(stored, minimum, std::max(top, minimum));
    const float canvas_h = std::max(H - L.strip_h - 10, 160.0f);
    L.canvas = round_rect({body.l, body.t, body.l + W, body.t + canvas_h});
    L.splitter = round_rect({body.l, L.canvas.b + 2, body.r, L.canvas.b + 8});
    L.strip = {body.l, L.splitter.b + 2, body.r, L.splitter.b + 2 + L.strip_h};
    const float tw = toolbar_width();
    const float tl = std::max(L.canvas.r - 730, L.canvas.l + 8);
    L.toolbar = {tl, L.canvas.t + 6, tl + tw, L.canvas.t + 6 + kToolbarHeight};
    // The hint sits at the bottom left, where it never meets the toolbar.
    L.hint = {L.canvas.l + 10, L.canvas.b - 8 - kHintSize - 2, L.canvas.l + 10 + hint_w, L.canvas.b - 8};
    return L;
}

StripColumns strip_columns(float w, float presets_w) {
    StripColumns c;
    // For w = 1000 the limits are 620 and 450, so presets may take up to 450 and the inspector
    // keeps 536. Both terms are at least 196, which keeps the clamp below valid.
    c.pmax = std::min(std::max(w - 380, 196.0f), std::max(0.45f * w, 196.0f));
    c.presets = std::clamp(presets_w, 196.0f, c.pmax);
    c.inspector = std::max(w - c.presets - 14, 240.0f);
    return c;
}

Pt menu_origin(Pt p, const Rect& c) {
    // The left and top limits are applied last, so in a canvas too small for the menu its top left
    // corner stays in view.
    return {std::max(std::min(p.x, c.r - 188), c.l + 8), std::max(std::min(p.y, c.b - kMenuH), c.t + 8)};
}

void auto_align(std::span<BlueprintNode> nodes, std::span<const BlueprintWire> wires) {
    const PathIds path = chain_path_ids(nodes, wires);
    const std::size_t n = path.n;
    // Half the path rounded up, for the first row: 7 nodes split into 4 and 3. Node 5, counted
    // from 0, then lands at x = 0.08 + 0.215 = 0.295 in the second row.
    const std::size_t k = std::max<std::size_t>(n, 2) - std::max<std::size_t>(n, 2) / 2;
    for (std::size_t i = 0; i < n; ++i)
        for (auto& node : nodes)
            if (node.id == path.ids[i]) {
                const float fi = static_cast<float>(i), fk = static_cast<float>(k);
                node.x = i < k ? 0.02f + 0.215f * fi : 0.08f + 0.215f * (fi - fk);
                node.y = i < k ? 0.12f : 0.62f;
                break;
            }
    float j = 0;
    for (auto& node : nodes) {
        if (path.contains(node.id)) continue;
        if (node.kind == BlueprintKind::Studio) {
            node.x = 0.9f, node.y = 0.86f;
        } else {
            // Nodes off the path are parked in a row at 1.05, beyond the 1.0 limit in
            // graph_bottom, so they do not push the strip down. With an empty path, Input and
            // Output are parked here too.
            node.x = 0.04f + 0.215f * j, node.y = 1.05f;
            j += 1;
        }
    }
}

}  // namespace ombrix::ui
