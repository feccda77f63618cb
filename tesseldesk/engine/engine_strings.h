#pragma once
#include <cstdint>
#include <string>

// The numbered texts of the transfer engine (log lines, storing messages,
// result texts), registered in the process-wide table of
// platform/string_table.h. Kept byte for byte as the system has them.
namespace tesseldesk {

// Registers the engine's texts (once per process; later calls do nothing).
// The application calls it at start-up; EngineText calls it itself.
void RegisterEngineStrings();

// The text of `id` from the process-wide table, after registering the
// engine's texts; "" when unknown.
std::string EngineText(uint32_t id);

// Ids the engine refers to by name.
enum EngineStringId : uint32_t {
  kStrTempFolderRefused = 108,  // "%s を一時フォルダに設定出来ませんでした(%d) "
  kStrModemName = 109,          // "MODEM(%s)"
  kStrOpenFailed = 9089,        // "%sのオープンに失敗しました(%d)"
  kStrCreateFailed = 9090,      // "%sの作成に失敗しました(%d)"
  kStrDeleteFailed = 9092,      // "%sの削除に失敗しました(%d)"
  kStrReceivedWithMode = 9097,  // "%1を%2で受信しました"
  kStrModeAppend = 9098,
  kStrModeNewName = 9099,
  kStrModeOverwrite = 9100,
  kStrReceived = 9103,          // "%1を受信しました"
  kStrSaveFailed = 9111,        // "%sの保存に失敗しました(%d)"
  kStrSavedElsewhere = 9112,    // "ファイルコピーに失敗したため、%sにファイルを保存します。"
};

}  // namespace tesseldesk
