#pragma once
// The optional user plug-in "QKCommUserCB.so" that answers a terminal's user
// messages and user data. It is looked up in the program folder only, never
// on the library search path, and its absence is no error. Either entry point
// may be missing; a missing one answers 0.
#include <cstdint>
#include <string>

#include "platform/export.h"

// The plug-in's two entry points (C linkage).
using QkCallbackMessageFn = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using QkCallbackDataFn = uint32_t (*)(uint32_t value, uint8_t* block, uint32_t length);

class QK_EXPORT UserPlugin {
 public:
  static constexpr const char* kFileName = "QKCommUserCB.so";

  UserPlugin() = default;
  ~UserPlugin();
  UserPlugin(const UserPlugin&) = delete;
  UserPlugin& operator=(const UserPlugin&) = delete;

  // Loads kFileName from Folder(); true when the module was loaded.
  bool Load();
  void Unload();
  bool loaded() const { return handle_ != nullptr; }

  // The entry points' answers; 0 without the plug-in or the entry point.
  uint32_t Message(uint32_t a, uint32_t b, uint32_t c) const;
  uint32_t Data(uint32_t value, uint8_t* block, uint32_t length) const;

  // The folder searched: the program folder unless a test set another.
  static std::string Folder();
  // Replaces the folder for the process ("" restores the program folder).
  static void SetFolderForTesting(const std::string& folder);

 private:
  void* handle_ = nullptr;
  QkCallbackMessageFn message_ = nullptr;
  QkCallbackDataFn data_ = nullptr;
};
