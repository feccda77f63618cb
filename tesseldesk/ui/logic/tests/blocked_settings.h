#pragma once
// A settings file that refuses every write, for the tests of the pages'
// saves, and how such a refusal reads in the boxes the pages showed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "tesseldesk/engine/message_box.h"

namespace tesseldesk::ui::testing {

// A folder where the settings file should be: it cannot be replaced (also
// not by root, where file modes stop nothing). Unblock puts it back (the
// file is gone then; the next save writes it anew).
class BlockedSettings {
 public:
  explicit BlockedSettings(std::string path) : path_(std::move(path)) {
    std::remove(path_.c_str());
    EXPECT_TRUE(qk::paths::MakeFolders(path_ + "/blocked"));
  }
  ~BlockedSettings() { Unblock(); }
  BlockedSettings(const BlockedSettings&) = delete;
  BlockedSettings& operator=(const BlockedSettings&) = delete;

  void Unblock() {
    ::rmdir((path_ + "/blocked").c_str());
    ::rmdir(path_.c_str());
  }
  // The box's text for a refused write, else the text itself.
  std::string Kind(const std::string& text) const {
    return text.rfind(path_ + "の保存に失敗しました(", 0) == 0 ? "refused" : text;
  }
  // Kind of every box in `asked` (text and type, as the scripted prompter
  // records them); a refusal counts only with its OK button and exclamation
  // icon.
  std::vector<std::string> Kinds(const std::vector<std::pair<std::string, unsigned>>& asked) const {
    std::vector<std::string> kinds;
    for (const auto& [text, type] : asked) {
      kinds.push_back(Kind(text));
      if (kinds.back() == "refused" && type != (MB_OK | MB_ICONEXCLAMATION))
        kinds.back() = "refused with type " + std::to_string(type);
    }
    return kinds;
  }

 private:
  std::string path_;
};

}  // namespace tesseldesk::ui::testing
