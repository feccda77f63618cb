#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "tesseldesk/engine/trans_records.h"

// The command lists of the pages (terminal setup, automatic settings): one
// row per transfer command in three left-aligned columns.
namespace tesseldesk::ui {

// The list's column headings (strings 8000-8002) and widths.
struct ListColumn {
  uint32_t heading;
  int width;
};
inline constexpr std::array<ListColumn, 3> kCommandListColumns = {{{8000, 80}, {8001, 160}, {8002, 160}}};

// The three cells of a command's row: string 8100 + code ("送信 ", ...;
// empty for codes outside 0-4), the terminal name ("%s %s %s" of the name,
// "→" and the new name for a rename), the PC name.
std::array<std::string, 3> CommandRowTexts(const CFileCmd& cmd);

// What the command dialog of a list needs besides the command: the folders
// its PC names are relative to ("" for none: browsing there then refuses
// every file) and whether each has one sub-folder per terminal id.
struct CommandDialogFolders {
  std::string send_dir;
  int send_sub = 0;
  std::string recv_dir;
  int recv_sub = 0;
};

}  // namespace tesseldesk::ui
