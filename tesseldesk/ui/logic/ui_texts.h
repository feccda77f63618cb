#pragma once
#include <cstdint>
#include <string>

// TesselDesk's numbered user-interface texts (its string resources). They
// are registered into the process-wide table of platform/string_table.h by
// ui_texts.cpp, which holds them all, sorted by id.
namespace tesseldesk::ui {

// String ids used by the toolkit and the small dialogs.
enum UiStringId : uint32_t {
  kStrSocketsFailed = 104,   // sockets could not start (start-up ends)
  kStrTrayTip = 105,         // tip of the notification-area icon
  kStrTrayFailed = 106,      // the icon could not be added; minimised normally
  kStrAlreadyRunning = 107,  // another instance is running
  kStrSettingsSubPath = 120,  // sub-path of the settings folder (Windows form)
  kStrUiFontFace = 121,      // proportional UI font face
  kStrFixedFontFace = 122,   // fixed-pitch font face
  kStrDocTemplate = 128,     // document template; its first line is the title
  kStrStopToContinue = 7000,  // transfers must stop to go on: stop them?
  kStrSaveChanges = 7001,     // settings changed: save them?
  kStrSavingPleaseWait = 61265,
  kStrChooseFolder = 61268,
};

// String ids of the log page.
enum LogViewStringId : uint32_t {
  kStrLogViewHelp = 4006,        // the page's explanation (three lines)
  kStrTopButtonPressed = 9057,   // detail log line of every "トップへ" button
  kStrLogColumnDate = 9800,      // columns 9800..9803: date, time, id, text
};

// String ids of the system settings page.
enum SysParamStringId : uint32_t {
  kStrVersionLine1 = 123,   // second line of the page's version text
  kStrVersionLine2 = 124,   // third line of the page's version text
  kStrSysParamHelp = 4003,  // the page's (never shown) explanation
  kStrEnterInRange = 7003,  // "%1～%2の範囲で入力してください。"
};

// String ids of the connection check.
enum UCSearchStringId : uint32_t {
  kStrCheckButton = 51267,       // "接続確認"
  kStrTypeCom = 61206,           // Type column: COM port or modem
  kStrTypeUsb = 61207,
  kStrTypeLan = 61208,
  kStrTypeWireless = 61209,
  kStrResBefore = 61210,         // Res column before a check
  kStrResChecking = 61211,
  kStrResOk = 61212,             // status 1 to 4: 61211 + status
  kStrResNg = 61213,
  kStrResCancelled = 61214,
  kStrResTerminalError = 61215,
  kStrCancelButton = 61266,      // "キャンセル"
};

// Registers every UI text once (later calls do nothing). Thread-safe.
void RegisterUiTexts();

// The text of `id` ("" when unknown), registering the texts first.
std::string UiText(uint32_t id);

// The application title: the first line of the document template string.
std::string ApplicationTitle();

}  // namespace tesseldesk::ui
