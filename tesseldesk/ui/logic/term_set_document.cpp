/*
 * Converts addresses between three forms: the dotted text in the settings, int fields with -1 for
 * blank, and the address control's optional fields.
 */
#include "tesseldesk/ui/logic/term_set_document.h"

#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/term_names.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {

IpFields IpFieldsOf(const std::string& text) {
  IpOctets o;
  // An address that does not parse shows as blank fields rather than zeros.
  if (!ParseIpAddress(text, &o)) return kBlankIpFields;
  return {o.a, o.b, o.c, o.d};
}

int FirstBlankField(const IpFields& fields) {
  for (int i = 0; i < 4; ++i)
    if (fields[i] < 0) return i;
  return -1;
}

std::string DottedText(const IpFields& f) {
  auto v = [&](int i) { return std::to_string(f[i] < 0 ? 0 : f[i]); };
  return v(0) + "." + v(1) + "." + v(2) + "." + v(3);
}

IpFields FromOptionalFields(const std::array<std::optional<int>, 4>& fields) {
  IpFields out = kBlankIpFields;
  for (int i = 0; i < 4; ++i)
    if (fields[i]) out[i] = *fields[i];
  return out;
}

std::array<std::optional<int>, 4> ToOptionalFields(const IpFields& fields) {
  std::array<std::optional<int>, 4> out;
  for (int i = 0; i < 4; ++i)
    if (fields[i] >= 0) out[i] = fields[i];
  return out;
}

void ShowErrorMessage(uint32_t id) { ShowMessageBox(UiText(id), MB_OK | MB_ICONEXCLAMATION); }

}  // namespace tesseldesk::ui
