/*
 * Builds a command row's three cells from a transfer command, with the texts looked up through
 * UiText.
 */
#include "tesseldesk/ui/logic/command_list_rows.h"

#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

enum : uint32_t {
  kStrCommandBase = 8100,  // 8100 + code: "送信 " .. "削除 "
  kStrArrow = 61270,       // "→"
};

}  // namespace

std::array<std::string, 3> CommandRowTexts(const CFileCmd& cmd) {
  std::array<std::string, 3> cells;
  if (cmd.code >= kCmdSend && cmd.code <= kCmdDelete) cells[0] = UiText(kStrCommandBase + cmd.code);
  // A rename puts the arrow text, with a space on each side, between the old and new terminal
  // names; every other code shows the terminal name alone.
  cells[1] = cmd.code == kCmdRename ? cmd.RemoteFileName + " " + UiText(kStrArrow) + " " + cmd.NewFile
                                    : cmd.RemoteFileName;
  cells[2] = cmd.LocalFileName;
  return cells;
}

}  // namespace tesseldesk::ui
