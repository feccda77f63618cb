#pragma once
#include <cstdint>
#include <string>

// TesselDesk's numbered user-interface texts (its string resources). They
// are registered into the process-wide table of platform/string_table.h by
// ui_texts.cpp, which holds them all, sorted by id.
namespace tesseldesk::ui {

// String ids used by the toolkit and the small dialogs.
enum UiStringId : uint32_t {
  kStrUiFontFace = 121,      // proportional UI font face
  kStrFixedFontFace = 122,   // fixed-pitch font face
  kStrDocTemplate = 128,     // document template; its first line is the title
  kStrSavingPleaseWait = 61265,
  kStrChooseFolder = 61268,
};

// Registers every UI text once (later calls do nothing). Thread-safe.
void RegisterUiTexts();

// The text of `id` ("" when unknown), registering the texts first.
std::string UiText(uint32_t id);

// The application title: the first line of the document template string.
std::string ApplicationTitle();

}  // namespace tesseldesk::ui
