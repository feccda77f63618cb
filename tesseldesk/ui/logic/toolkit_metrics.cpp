/*
 * Does the arithmetic of the owner-drawn controls: frame width and frame choice for picture-button
 * strips, font height from a point size, a list cell's text shortened with "...", and line-break
 * normalization. The two helpers step over UTF-8 continuation bytes (top bits 10) so that every
 * cut falls between whole characters.
 */
#include "tesseldesk/ui/logic/toolkit_metrics.h"

namespace tesseldesk::ui {
namespace {

// Offset of the start of the UTF-8 character that ends at `end`.
std::size_t PreviousCharStart(const std::string& s, std::size_t end) {
  // Steps back over continuation bytes to the lead byte: for "aé" (bytes 61 C3 A9) and end 3 it
  // passes A9 and stops at C3, giving 1; end 0 gives 0.
  std::size_t i = end;
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  return i;
}

// End of the first character, so ElideCellText never cuts below it; 0 for an empty string.
std::size_t FirstCharEnd(const std::string& s) {
  if (s.empty()) return 0;
  std::size_t i = 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

int StripFrameWidth(int strip_width, bool four_frames) { return strip_width / (four_frames ? 4 : 3); }

ButtonFrame SelectButtonFrame(bool disabled, bool pressed, bool hovering, bool four_frames) {
  if (disabled) return kFrameDisabled;
  if (pressed) return kFramePressed;
  if (hovering && four_frames) return kFrameHover;
  return kFrameNormal;
}

int FontHeightForPoints(int points, int pixels_per_inch) {
  long long scaled = static_cast<long long>(points) * pixels_per_inch;
  // 10 pt at 96 ppi: 960 / 72 truncates to 13, so -13.
  return static_cast<int>(-(scaled / 72));  // C++ division truncates toward zero
}

std::optional<std::string> ElideCellText(const std::string& text, int column_width,
                                         const MeasureText& measure) {
  if (text.empty() || measure(text) <= column_width) return std::nullopt;
  static const std::string kDots = "...";
  const std::size_t min_cut = FirstCharEnd(text);
  std::size_t cut = text.size();
  std::string shown = text + kDots;
  // Each pass removes one whole character from the end and re-measures with "..." until the width
  // is at most column_width - 5 or only the first character is left.
  while (measure(shown) > column_width - 5) {
    std::size_t prev = PreviousCharStart(text, cut);
    if (prev < min_cut) break;  // the first character always stays
    cut = prev;
    shown = text.substr(0, cut) + kDots;
  }
  return shown;
}

std::string NormalizeLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skipping the LF makes CR LF one LF rather than two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tesseldesk::ui
