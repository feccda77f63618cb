/*
 * Loads the two UI font face names once and caches them, maps them to the installed IPA families,
 * and cuts face names to 31 CP932 bytes.
 */
#include "tesseldesk/ui/logic/font_faces.h"

#include <mutex>

#include "platform/codepage.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

std::string CachedText(std::once_flag& once, std::string& cache, uint32_t id) {
  // call_once loads each text a single time even when callers run at the same time; every call
  // returns a copy of the cache.
  std::call_once(once, [&] { cache = UiText(id); });
  return cache;
}

}  // namespace

std::string GetUIFontName() {
  static std::once_flag once;
  static std::string name;
  return CachedText(once, name, kStrUiFontFace);
}

std::string GetFixedFontName() {
  static std::once_flag once;
  static std::string name;
  return CachedText(once, name, kStrFixedFontFace);
}

std::string FontFamilyForFace(const std::string& face) {
  if (face == GetUIFontName()) return "IPAPGothic";
  if (face == GetFixedFontName()) return "IPAGothic";
  return face;
}

std::string ClampFaceName(const std::string& face) {
  constexpr std::size_t kMaxBytes = 31;
  std::size_t used = 0, i = 0;
  while (i < face.size()) {
    std::size_t n = 1;
    while (i + n < face.size() && (static_cast<unsigned char>(face[i + n]) & 0xC0) == 0x80) ++n;
    std::string_view ch(face.data() + i, n);
    auto cp = qk::cp::Utf8ToCp932(ch);
    std::size_t cost = cp ? cp->size() : n;
    if (used + cost > kMaxBytes) break;
    used += cost;
    i += n;
  }
  return face.substr(0, i);
}

}  // namespace tesseldesk::ui
