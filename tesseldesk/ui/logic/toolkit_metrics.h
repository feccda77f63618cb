#pragma once
#include <functional>
#include <optional>
#include <string>

// The arithmetic of the owner-drawn controls, kept apart from the toolkit so
// it is checked without a screen.
namespace tesseldesk::ui {

// Picture buttons: a strip holds equal frames side by side, from the left:
// 0 normal, 1 pressed, 2 disabled, 3 hovering (four-frame strips only).
enum ButtonFrame { kFrameNormal = 0, kFramePressed = 1, kFrameDisabled = 2, kFrameHover = 3 };

// Width of one frame of a strip `strip_width` pixels wide: a quarter of it
// for four-frame strips, a third otherwise (integer division).
int StripFrameWidth(int strip_width, bool four_frames);

// The frame a button shows: disabled wins, then pressed, then hovering (only
// with four frames), else normal.
ButtonFrame SelectButtonFrame(bool disabled, bool pressed, bool hovering, bool four_frames);

// Font height in logical units for a size in points at `pixels_per_inch`:
// -(points * ppi / 72), the division truncated toward zero (9 pt at 96 ppi
// gives -12, at 120 ppi -15).
int FontHeightForPoints(int points, int pixels_per_inch);

// Width of a text in pixels, as the control measures it.
using MeasureText = std::function<int(const std::string& utf8)>;

// A list cell's text shortened to fit a column `column_width` pixels wide,
// or std::nullopt when the whole text fits (its width is not larger than the
// column). The shortened text is the longest prefix whose width with "..."
// appended is at most column_width - 5, cut at character boundaries (UTF-8);
// at least the first character stays before "...".
std::optional<std::string> ElideCellText(const std::string& text, int column_width,
                                         const MeasureText& measure);

// Line breaks as the toolkit draws them: CR LF and a lone CR become LF.
std::string NormalizeLineBreaks(const std::string& text);

}  // namespace tesseldesk::ui
