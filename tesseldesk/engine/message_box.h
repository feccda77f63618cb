#pragma once
#include <cstdint>
#include <memory>
#include <string>

// Message boxes of the engine and the pages. The engine shows nothing
// itself: the user interface installs one Prompter at start-up, tests
// install a fake. Types and answers keep the Windows values, which the pages
// and the settings use as they stand.
namespace tesseldesk {

// Buttons, icon and default button of a box.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_RETRYCANCEL = 0x5;
inline constexpr unsigned MB_TYPEMASK = 0xF;
inline constexpr unsigned MB_ICONHAND = 0x10;
inline constexpr unsigned MB_ICONSTOP = 0x10;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONASTERISK = 0x40;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_ICONMASK = 0xF0;
inline constexpr unsigned MB_DEFBUTTON1 = 0x000;
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned MB_DEFBUTTON3 = 0x200;
inline constexpr unsigned MB_DEFMASK = 0xF00;
// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows `text` (UTF-8) with the buttons and icon of `type`, waits for the
  // operator and returns the ID* of the button pressed. Called on the thread
  // that asks (the UI thread).
  virtual int Ask(const std::string& text, unsigned type) = 0;
};

// Installs the prompter every box goes through (null: none); returns the one
// installed before. Install at start-up, before other threads ask.
std::shared_ptr<Prompter> SetPrompter(std::shared_ptr<Prompter> prompter);

// The framework's box, shown also in quiet mode (the few questions the
// Parts keep out of quiet mode use it). 0 when no prompter is installed, as
// when a box cannot be shown.
int ShowMessageBox(const std::string& text, unsigned type);

// In quiet mode returns `answer` at once and shows nothing; otherwise shows
// the box and returns the operator's answer (`answer` when no prompter is
// installed).
int QuietMessageBoxText(const std::string& text, unsigned type, int answer);
// The same with the text of string `string_id`.
int QuietMessageBox(uint32_t string_id, unsigned type, int answer);

}  // namespace tesseldesk
