#pragma once
// A transfer command made in one line, for the tests of the pages and
// dialogs that edit command lists.
#include <string>

#include "tesseldesk/engine/trans_records.h"

namespace tesseldesk::ui::testing {

inline CFileCmd Cmd(int code, const std::string& remote, const std::string& local = "",
                    const std::string& renamed = "") {
  CFileCmd c;
  c.code = code;
  c.RemoteFileName = remote;
  c.LocalFileName = local;
  c.NewFile = renamed;
  return c;
}

}  // namespace tesseldesk::ui::testing
