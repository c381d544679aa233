#pragma once
// Where the gallery puts things: one column per theme, fixed positions, so screenshots can be
// checked at known pixels.
namespace ombrix::gallery {

inline constexpr int kWidth = 1200;
inline constexpr int kHeight = 740;
inline constexpr float kColumn = 600;  // the light column starts here

// Left edges and tops within a column.
inline constexpr float kX0 = 10, kX1 = 290;
inline constexpr float kScrubY0 = 30, kScrubY1 = 62, kScrubY2 = 94;
inline constexpr float kScrubW = 260;
inline constexpr float kPillY = 130;
inline constexpr float kToggleOnY = 162, kToggleOffY = 192;
inline constexpr float kIconY = 224;
inline constexpr float kOptionY = 258;
inline constexpr float kDeviceY = 292;
inline constexpr float kBackendY0 = 326, kBackendY1 = 360;
inline constexpr float kMeterY = 396, kMeterH = 60, kMeterW = 180;
inline constexpr float kChannelY = 466;
inline constexpr float kScopeY0 = 500, kScopeY1 = 616, kScopeH = 104, kScopeW = 580;

}  // namespace ombrix::gallery
