#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tesseldesk/engine/param_data.h"

// What the terminal setup page, its tab pages and the setting-code printing
// dialog use of the document: the terminal-setup settings and the modified
// flag. The document implements it; tests use a plain one.
namespace tesseldesk::ui {

class ITermSetDocument {
 public:
  virtual ~ITermSetDocument() = default;
  virtual CParamData::CTermSetParam& TermSetParam() = 0;
  virtual void SetModifiedFlag(bool modified = true) = 0;
  virtual bool IsModified() const = 0;
};

// Four fields of an IP address control, first field first; -1 marks a
// blank field.
using IpFields = std::array<int, 4>;
inline constexpr IpFields kBlankIpFields = {-1, -1, -1, -1};

// The fields of a stored dotted address (ParseIpAddress); all blank when it
// does not parse.
IpFields IpFieldsOf(const std::string& text);
// The index of the first blank field, -1 when all four are set.
int FirstBlankField(const IpFields& fields);
// "%d.%d.%d.%d" of the fields, a blank field counting as 0.
std::string DottedText(const IpFields& fields);

// The fields of an address control that holds nullopt for a blank field,
// and back.
IpFields FromOptionalFields(const std::array<std::optional<int>, 4>& fields);
std::array<std::optional<int>, 4> ToOptionalFields(const IpFields& fields);

// Messages of the pages and dialogs: the framework's box with string `id`,
// OK button, shown in every mode.
void ShowErrorMessage(uint32_t id);

}  // namespace tesseldesk::ui
