#pragma once
// The host programs' window system, loaded only when it is needed.
//
// The progress dialog's window (Qt) is a library of its own in the program
// folder. A host loads it the first time a nonzero progress mode asks for
// the dialog, so a host that never shows it starts no window toolkit: it
// starts faster and holds a fraction of the memory. The host links its C++
// runtime in and the library uses the shared one, so the two meet only
// through the plain C tables of commhost/progress_abi.h.
#include <memory>
#include <string>

#include "commhost/host_ui.h"
#include "commhost/progress_abi.h"

// The dialog library, looked for in the program folder.
inline constexpr char kProgressModuleName[] = "libQKCommProgress.so";
// The function the library exports (QkProgressOpenFn).
inline constexpr char kProgressModuleEntry[] = QK_PROGRESS_ENTRY;

// A HostUi that loads the library at `path` (default: the program folder's
// kProgressModuleName) on the first MakeView and shows the dialog through
// the library's table. When the library cannot be loaded, or its interface
// version or table sizes are not this host's, it says so once on stderr and
// MakeView gives null: the host goes on without a dialog.
std::unique_ptr<HostUi> MakeModuleHostUi(std::string path = {});

// The same over an entry at hand instead of a file (a test that links the
// library's code in); `name` stands for the file in what it says.
std::unique_ptr<HostUi> MakeEntryHostUi(QkProgressOpenFn entry, std::string name);
