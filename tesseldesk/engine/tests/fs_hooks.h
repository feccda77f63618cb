#pragma once
#include <cstddef>
#include <functional>
#include <string>

// Hooks into the file-system seam of the received-file spool
// (tesseldesk/engine/recv_fs.h) for tests that need one step to fail or
// to be watched. Either hook set puts a hooking seam in place; both null
// put the real one back.
namespace tesseldesk::testing {

// Replaces every sync of the spool and its stores with `sync`, given what
// is synced: a folder (ending in '/'; "./" for the current one) or a
// file's path (the journal's path for its records); false with errno fails
// it. Null: the real sync again.
void SetStoreSync(std::function<bool(const std::string& path)> sync);

// Makes writes of the journal (and of a journal written anew) fail as a
// full disk does: `allow`, given the bytes about to be written, says how
// many of them get there before the write fails with ENOSPC (as many or
// more: no failure). Null: none fail.
void SetJournalWriteFault(std::function<std::size_t(const std::string& bytes)> allow);

// Asked after every open of the seam that succeeded (path, flags): a
// non-zero errno fails it after all (the hook may also change the file
// system meanwhile). Null: none.
void SetOpenFault(std::function<int(const std::string& path, int flags)> fault);

// The machine's boot id as the seam reads it: `id` (a boot id's text), as
// if the machine had started again; "": the real one.
void SetBootId(const std::string& id);

// The mount every file is on as the seam tells it (recvfs::Fs::MountTag):
// `tag`, as if the file system had been mounted again; "": the real one.
void SetMountTag(const std::string& tag);

// The hooks off (for a test's end).
struct FsHooksOff {
  ~FsHooksOff() {
    SetStoreSync(nullptr);
    SetJournalWriteFault(nullptr);
    SetOpenFault(nullptr);
    SetBootId("");
    SetMountTag("");
  }
};

}  // namespace tesseldesk::testing
