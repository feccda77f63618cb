#pragma once
#include <string>

// The two font faces the UI texts name, and the installed fonts that stand
// for them on Linux.
namespace tesseldesk::ui {

// Face name of string 121 ("ＭＳ Ｐゴシック"), loaded once and cached.
std::string GetUIFontName();
// Face name of string 122 ("ＭＳ ゴシック"), loaded once and cached.
std::string GetFixedFontName();

// The installed family drawn for a face name: the proportional face of
// string 121 -> "IPAPGothic", the fixed face of string 122 -> "IPAGothic"
// (their metric-compatible counterparts); any other name unchanged.
std::string FontFamilyForFace(const std::string& face);

// A face name as a font description holds it: at most 31 bytes in code page
// 932 (the characters that fit whole; a character CP932 cannot hold counts
// as its UTF-8 length).
std::string ClampFaceName(const std::string& face);

}  // namespace tesseldesk::ui
