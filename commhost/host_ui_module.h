#pragma once
// The host programs' window system, loaded only when it is needed.
//
// The progress dialog's window (Qt) is a library of its own in the program
// folder. A host loads it the first time a nonzero progress mode asks for
// the dialog, so a host that never shows it starts no window toolkit: it
// starts faster and holds a fraction of the memory.
#include <memory>
#include <string>

#include "commhost/host_ui.h"

// The dialog library, looked for in the program folder.
inline constexpr char kProgressModuleName[] = "libQKCommProgress.so";
// The function the library exports: a new HostUi the caller owns.
inline constexpr char kProgressModuleEntry[] = "QkCreateHostUi";

// A HostUi that loads the library at `path` (default: the program folder's
// kProgressModuleName) on the first MakeView and hands everything to the
// HostUi it makes. When the library cannot be loaded, it says so once on
// stderr and MakeView gives null: the host goes on without a dialog.
std::unique_ptr<HostUi> MakeModuleHostUi(std::string path = {});
