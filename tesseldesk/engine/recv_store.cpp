#include "tesseldesk/engine/recv_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/string_table.h"
#include "platform/tick.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/engine/recv_folder.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_wait.h"
#include "tesseldesk/engine/recv_watch.h"

namespace tesseldesk {

const char kKeptVersionText[] =
    "受信したファイルを保存できませんでした。保存できるようになり次第、%1に自動で保存します";

namespace {

using recvfs::Exists;
using recvfs::Fd;
using recvfs::IsRegular;

recvfs::Fs& F() { return recvfs::Get(); }

// Our own texts (the system has none for these).
constexpr char kRepairedText[] = "中断された保存を元に戻しました %1";
constexpr char kNotSettledText[] = "中断された保存を確かめられないため、後で引き継ぎます %1 (%2)";
constexpr char kStoredAgainText[] =
    "保存したファイルが見つからないため、もう一度保存します（同じファイルが2つ保存されている場合が"
    "あります） %1";
constexpr char kNotRegularText[] =
    "保存先が通常のファイルではない（名前付きパイプ、フォルダなど）ため、保存を待っています %1";

// The errno of a destination that is not a regular file.
constexpr int kNotRegular = ENXIO;

// The key of the log line of a destination that is not a regular file.
std::string NotRegularKey(const std::string& destination) { return "no file " + destination; }

// How many times an append may find another file at its name before it
// keeps the version rather than append to a file the name no longer shows.
constexpr int kRenamedTries = 5;

// Stores of a process without a journal.
std::mutex& LooseStoreLock() {
  static std::mutex mu;
  return mu;
}

void Log(const std::string& text) { WriteCommLog(kLogSummary, 0, text, 0); }

// "%s...(%d)" texts: a path and an error number.
void LogPathError(uint32_t id, const std::string& path, int error) {
  Log(qk::strings::Printf(EngineText(id).c_str(), path.c_str(), error));
}

// "NAME~n.EXT", or "NAME~n" when the file name has no extension.
std::string NumberedName(const std::string& folder, const std::string& file, int n) {
  std::size_t dot = file.rfind('.');
  if (dot == std::string::npos) return folder + file + "~" + std::to_string(n);
  return folder + file.substr(0, dot) + "~" + std::to_string(n) + file.substr(dot);
}

// A hidden temp name beside `file` for a store without a journal.
std::string LooseTempName(const std::string& folder, const std::string& file) {
  static std::atomic<unsigned> counter{0};
  char tail[48];
  std::snprintf(tail, sizeof tail, ".%x.%x.%x", unsigned(::getpid()), qk::GetTickCount32(),
                counter.fetch_add(1));
  return folder + "." + file + tail;
}

// Creates the temp file of a new or replacing file: exclusively, mode 0666
// less the umask, or the permission bits of `like` when that is a file.
// Never its set-user-ID, set-group-ID or sticky bits: a file a terminal
// sent must not run with anyone's rights.
int OpenTemp(const std::string& temp, const std::string& like) {
  int fd = F().Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  struct stat st;
  if (fd >= 0 && !like.empty() && F().Stat(like, &st) == 0 && S_ISREG(st.st_mode))
    F().Fchmod(fd, st.st_mode & 0777);
  return fd;
}

// Opens a destination, or a file a settle compares, without blocking: a
// FIFO put under a received file's name would hold the open (and the turn)
// for ever, and what is written into a FIFO, a device or a socket is gone.
// A symbolic link is followed. -1 with errno: kNotRegular for what is not
// a regular file; EWOULDBLOCK while another process holds a lease on it.
int OpenRegular(const std::string& path, int flags) {
  const int fd = F().Open(path, flags | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A socket (ENXIO), or a folder opened for writing.
    if (errno == ENXIO || errno == EISDIR) errno = kNotRegular;
    return -1;
  }
  struct stat st;
  const bool stated = F().Fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const int e = stated ? kNotRegular : errno;
    F().Close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

uint32_t ModeText(int mode) {
  return mode == kSameFileAppend    ? kStrModeAppend
         : mode == kSameFileNewName ? kStrModeNewName
                                    : kStrModeOverwrite;
}

// How the bytes of a file from an offset on compare with another file.
enum class Match {
  kWhole,   // they begin with all of the other file's bytes
  kPrefix,  // they end within the other file, all equal to its start
  // They end within the other file, each one its byte there or zero: what a
  // power cut leaves of a write whose length reached the disk and not all
  // of its data (delayed allocation).
  kTorn,
  kDiffers,  // a byte differs
  kUnread,   // one of them could not be read
};

Match CompareAt(int fd, int64_t offset, const std::string& other) {
  Fd b(OpenRegular(other, O_RDONLY));
  struct stat sa, sb;
  if (!b.ok() || F().Fstat(fd, &sa) != 0 || F().Fstat(b.get(), &sb) != 0) return Match::kUnread;
  const int64_t there = sa.st_size - offset;
  if (there < 0) return Match::kDiffers;
  const int64_t want = std::min<int64_t>(there, sb.st_size);
  std::vector<char> ba(1 << 15), bb(1 << 15);
  int64_t done = 0;
  bool equal = true;
  while (done < want) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<int64_t>(want - done, int64_t(ba.size())));
    const ssize_t ra = F().Pread(fd, ba.data(), n, offset + done);
    const ssize_t rb = recvfs::ReadFull(b.get(), bb.data(), n);
    if (ra < 0 || rb < 0) return Match::kUnread;
    if (ra != static_cast<ssize_t>(n) || rb != static_cast<ssize_t>(n)) return Match::kDiffers;
    if (equal && std::memcmp(ba.data(), bb.data(), n) != 0) {
      // Past the other file's end nothing is torn; within it, zeros may be.
      if (there > sb.st_size) return Match::kDiffers;
      equal = false;
    }
    if (!equal) {
      for (std::size_t i = 0; i < n; ++i)
        if (ba[i] != bb[i] && ba[i] != 0) return Match::kDiffers;
    }
    done += static_cast<int64_t>(n);
  }
  if (!equal) return Match::kTorn;
  return there >= sb.st_size ? Match::kWhole : Match::kPrefix;
}

// Writes the bytes of `source` again at `offset` of the file open at `fd`
// (they are there already). False with errno.
bool WriteAgainAt(int fd, int64_t offset, const std::string& source) {
  Fd in(F().Open(source, O_RDONLY));
  return in.ok() && F().Lseek(fd, offset, SEEK_SET) == offset && recvfs::CopyRest(in.get(), fd);
}

// Folder and file name of a destination path.
void SplitDestination(const std::string& destination, std::string* folder, std::string* file) {
  std::size_t slash = destination.rfind('/');
  *folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
  *file = slash == std::string::npos ? destination : destination.substr(slash + 1);
}

// Whether the store's source is still at its path: the same file (a file
// received since under the same name is another one).
bool SourceHere(const StoreIntent& in) {
  struct stat st;
  if (!IsRegular(in.source, &st)) return false;
  return in.source_inode == 0 ||
         (uint64_t(st.st_dev) == in.source_device && uint64_t(st.st_ino) == in.source_inode);
}

// Work folders whose sessions ended while a file the spool keeps was in
// them, by journal: each with the owner whose record names it.
std::mutex g_released_mu;
std::map<const RecvJournal*, std::map<std::string, std::string>> g_released;

// The released work folders of `journal` holding `path` (all of them when
// it is empty) that no store needs any more go, and so do their records.
// A store that names a file there keeps the folder: its source must be
// seen gone for good in it first.
void DropReleased(RecvJournal* journal, const std::string& path) {
  if (journal == nullptr) return;
  std::vector<std::pair<std::string, std::string>> folders;
  {
    std::lock_guard<std::mutex> lock(g_released_mu);
    auto it = g_released.find(journal);
    if (it == g_released.end()) return;
    for (const auto& [folder, owner] : it->second)
      if (path.empty() || path.compare(0, folder.size(), folder) == 0)
        folders.push_back({folder, owner});
  }
  if (folders.empty()) return;
  JournalState state;
  if (!journal->State(&state)) return;
  for (const auto& [folder, owner] : folders) {
    // Released by an earlier journal at this address: a dead owner's
    // folder, the takeover's.
    const bool dead = owner != journal->owner();
    bool needed = false;
    for (const auto& [id, s] : state.stores)
      needed = needed || s.intent.source.compare(0, folder.size(), folder) == 0;
    if (!dead && (needed || !RemoveFolderTree(folder))) continue;
    bool gone = false;
    {
      std::lock_guard<std::mutex> lock(g_released_mu);
      gone = g_released[journal].erase(folder) > 0;
    }
    if (gone && !dead) journal->ForgetWorkFolder(owner, folder);
  }
}

// Whether what was removed from `folder` is gone for good: it is synced,
// or, gone itself (its session removed it), its removal is.
bool GoneForGood(const std::string& folder) {
  if (recvfs::SyncFolder(folder)) return true;
  if (errno != ENOENT || folder.size() < 2) return false;
  return recvfs::SyncFolder(FolderOf(folder.substr(0, folder.size() - 1)));
}

// Removes the source of store `id` (`in`), done. A version's spool file
// goes for good (its folder synced) before the journal says it has gone; a
// work-folder file goes, and then the store (which held it until now, so a
// start never took it for a file no one stored). What cannot go now is
// tried again at the next turn.
void RemoveSource(RecvJournal* journal, uint64_t id, const StoreIntent& in) {
  const std::string& source = in.source;
  if (in.version != 0 && journal != nullptr) {
    if (RemoveForGood(source)) journal->VersionGone(in.version);
    return;
  }
  if (SourceHere(in) && F().Unlink(source) != 0 && errno != ENOENT) {
    LogPathError(kStrDeleteFailed, source, errno);
    return;
  }
  if (journal == nullptr || id == 0) return;
  // Gone for good before the store goes: a start would take a file that
  // came back for one no one stored, and rescue it a second time.
  if (GoneForGood(FolderOf(source)) && journal->SourceGone(id)) DropReleased(journal, source);
}

using Removal = StoredSource;

// The done stores whose sources a LeftSources of this process removes.
std::mutex g_leaving_mu;
std::set<std::pair<const RecvJournal*, uint64_t>> g_leaving;

bool Leaving(const RecvJournal* journal, uint64_t id) {
  std::lock_guard<std::mutex> lock(g_leaving_mu);
  return g_leaving.count({journal, id}) > 0;
}

// Runs fn(0), ..., fn(n - 1) at once, each on a thread of its own (the
// last on the caller's), and waits for them all: syncs of different files
// overlap. One after the other on a file system a test put in place, so
// its calls come in one order.
template <typename Fn>
void AtOnce(std::size_t n, const Fn& fn) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (recvfs::Installed()) {
      fn(i);
    } else {
      threads.emplace_back([&fn, i] { fn(i); });
    }
  }
  if (n > 0) fn(n - 1);
  for (std::thread& t : threads) t.join();
}

// RemoveSource for each, the work-folder files of one folder with one sync
// of it, the folders at once.
void RemoveSources(RecvJournal* journal, const std::vector<Removal>& removals) {
  std::vector<std::string> folders;
  std::map<std::string, std::vector<const Removal*>> by_folder;
  for (const Removal& r : removals) {
    const std::string folder = FolderOf(r.intent.source);
    if (r.intent.version != 0 || journal == nullptr) {
      RemoveSource(journal, r.id, r.intent);
      continue;
    }
    if (by_folder.count(folder) == 0) folders.push_back(folder);
    by_folder[folder].push_back(&r);
  }
  std::vector<std::vector<uint64_t>> gone(folders.size());
  AtOnce(folders.size(), [&](std::size_t i) {
    for (const Removal* r : by_folder[folders[i]]) {
      if (SourceHere(r->intent) && F().Unlink(r->intent.source) != 0 && errno != ENOENT) {
        LogPathError(kStrDeleteFailed, r->intent.source, errno);
        continue;
      }
      if (r->id != 0) gone[i].push_back(r->id);
    }
    // Gone for good before the stores go (see RemoveSource).
    if (!gone[i].empty() && !GoneForGood(folders[i])) gone[i].clear();
  });
  std::vector<uint64_t> ids;
  for (const std::vector<uint64_t>& g : gone) ids.insert(ids.end(), g.begin(), g.end());
  if (ids.empty() || !journal->SourcesGone(ids)) return;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (!gone[i].empty()) DropReleased(journal, folders[i]);
}

// The rescue folder name of now: "%04d%02d%02d%02d%02d%02d_%010u/".
// The clock rescue folders are named by (tests: one of theirs).
std::mutex g_rescue_clock_mu;
std::function<std::pair<std::time_t, uint32_t>()> g_rescue_clock;

std::pair<std::time_t, uint32_t> RescueClock() {
  {
    std::lock_guard<std::mutex> lock(g_rescue_clock_mu);
    if (g_rescue_clock) return g_rescue_clock();
  }
  return {std::time(nullptr), qk::GetTickCount32()};
}

std::string RescueFolderName(const std::string& data_folder, std::time_t now, uint32_t tick) {
  std::tm t{};
  ::localtime_r(&now, &t);
  char name[64];
  std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d_%010u/", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, tick);
  return data_folder + name;
}

void TellRescued(const std::string& rescued, ErrTextReceiver* window) {
  std::string text = qk::strings::Printf(EngineText(kStrSavedElsewhere).c_str(), rescued.c_str());
  Log(text);
  PostTransErrText(text, window);
}

// The rescue: the whole source into a new folder of the data folder named
// by the local time and the tick count, recorded in the journal (when
// there is one) before the folder is made, so a start finds a copy a kill
// cut short. True when the copy is complete there and lasts; a failed copy
// leaves no partial file or empty folder behind, and its record ended.
// `destination` and `mode` say where the file was to go (a failed rescue
// of a work-folder file is stored again from them).
bool Rescue(StoreTurn& turn, const std::string& source, uint64_t version, const std::string& leaf,
            const std::string& destination, int mode, ErrTextReceiver* window,
            std::string* rescued_path) {
  RecvJournal* journal = turn.journal();
  Fd in(F().Open(source, O_RDONLY));
  if (!in.ok()) return false;
  struct stat st {};
  const int64_t length = F().Fstat(in.get(), &st) == 0 ? st.st_size : 0;
  auto [now, tick] = RescueClock();
  for (int attempt = 0; attempt < 100; ++attempt, ++tick) {
    const std::string folder = RescueFolderName(turn.data_folder(), now, tick);
    const std::string rescued = folder + leaf;
    // The folder is this rescue's before any record names it: a rescue in
    // the same tick finds it taken and takes the next name, and no settle
    // can take another rescue's copy for this one's.
    if (F().Mkdir(folder, 0777) != 0) {  // one level only: the data folder must exist
      if (errno == EEXIST) continue;
      return false;
    }
    uint64_t id = 0;
    if (journal) {
      StoreIntent intent;
      intent.kind = StoreKind::kRescue;
      intent.version = version;
      intent.source = source;
      intent.destination = rescued;
      intent.temp = destination;
      intent.mode = mode;
      intent.source_length = length;
      intent.source_device = uint64_t(st.st_dev);
      intent.source_inode = uint64_t(st.st_ino);
      OpenFolder made;
      if (made.Open(folder)) {
        intent.folder_birth = made.birth;
        intent.filesystem = made.mount.identity;
      }
      if (!journal->BeginStore(&intent, folder, leaf, &id)) {
        const int e = errno;
        F().Rmdir(folder);
        errno = e;
        return false;
      }
    }
    auto end = [&](StoreEnd how) {
      if (journal) journal->EndStore(id, how, true);
    };
    Fd out(F().Open(rescued, O_WRONLY | O_CREAT | O_EXCL, 0666));
    bool ok = out.ok() && recvfs::CopyRest(in.get(), out.get()) && F().Fsync(out.get()) == 0;
    ok = out.Close() && ok;
    // The source goes after this: the copy and both new entries must last.
    ok = ok && SyncMadeFolders({folder}, nullptr);
    if (!ok) {
      const int e = errno;
      F().Unlink(rescued);
      F().Rmdir(folder);
      end(StoreEnd::kFailed);
      errno = e;
      return false;
    }
    // Said before the source goes: the copy is named whatever happens next.
    TellRescued(rescued, window);
    *rescued_path = rescued;
    if (journal && !journal->EndStore(id, StoreEnd::kRescued, true)) {
      // The copy stands and was told; the source stays until a turn settles
      // the rescue (it finds the copy whole).
      errno = EIO;
      return false;
    }
    StoreIntent done;
    done.version = version;
    done.source = source;
    done.source_device = uint64_t(st.st_dev);
    done.source_inode = uint64_t(st.st_ino);
    RemoveSource(journal, id, done);
    return true;
  }
  errno = EEXIST;
  return false;
}

// Whether a store or an unconfirmed one names `destination`.
bool Names(const JournalStore& s, const std::string& destination) {
  return s.intent.destination == destination || s.final_path == destination;
}

// Where the store's file stands.
std::string PlacedPath(const JournalStore& s) {
  return s.intent.kind == StoreKind::kCreate && !s.final_path.empty() ? s.final_path
                                                                      : s.intent.destination;
}

// ------------------------------------------------- what a stored file holds

// A stored file whose folder's sync failed is looked at only after a sync
// of its folder that worked, through the same mount (OpenFolder): what
// shows then lasts. (A remount before the sync leaves the descriptor on the
// mount that went, and its sync fails or makes nothing of the new one last;
// a file looked at on a mount other than the one synced is not trusted.)

// Opens the file at `path` to look at what it holds: false when no file
// stands there, nullopt when that cannot be told now (it cannot be opened,
// it is on another mount than `on`'s, the one synced, or the path no
// longer leads to `on`'s folder).
std::optional<bool> OpenToLook(const std::string& path, const OpenFolder* on, Fd* fd) {
  fd->Reset(OpenRegular(path, O_RDONLY));
  if (!fd->ok()) {
    if (errno != ENOENT && errno != kNotRegular && errno != ENOTDIR) return std::nullopt;
    // Not there: in the folder synced, when the path still leads to it.
    if (on && !on->StillAt(FolderOf(path))) return std::nullopt;
    return false;
  }
  if (on && !on->Holds(fd->get())) return std::nullopt;
  return true;
}

// Whether the file open at `fd` was made at `birth` (0: not known). The
// same bytes in a file made since (another data folder's store of the same
// file) are not a store's: the birth time tells, where the file system
// keeps one.
bool BornAt(int fd, int64_t birth) {
  if (birth == 0) return true;
  const int64_t now = F().BirthNs(fd);
  return now == 0 || now == birth;
}

// Whether the file at `path` (on `on`'s mount, when given; made at
// `birth`, when known) holds exactly the bytes of `source` (`exact`), or
// begins with them (what another party appended since stays its own);
// nullopt when either cannot be read.
std::optional<bool> HoldsWhole(const std::string& path, const std::string& source,
                               const OpenFolder* on, bool exact = true, int64_t birth = 0) {
  Fd a;
  const std::optional<bool> there = OpenToLook(path, on, &a);
  if (there != true) return there;
  struct stat sa, sb;
  if (F().Fstat(a.get(), &sa) != 0 || F().Stat(source, &sb) != 0) return std::nullopt;
  if (exact ? sa.st_size != sb.st_size : sa.st_size < sb.st_size) return false;
  const Match m = CompareAt(a.get(), 0, source);
  if (m == Match::kUnread) return std::nullopt;
  return m == Match::kWhole && BornAt(a.get(), birth);
}

// Whether the file at `path` is the one the append `in` was made to (it
// begins with the bytes it had before the append, as far as the append's
// checksum tells, and was made when the append recorded) and holds the
// source's bytes after them. Device and inode numbers tell nothing here: a
// fresh file system gives the same ones again, and a drive plugged back has
// another device number.
std::optional<bool> HoldsAppended(const std::string& path, const StoreIntent& in,
                                  const OpenFolder* on) {
  Fd fd;
  const std::optional<bool> there = OpenToLook(path, on, &fd);
  if (there != true) return there;
  struct stat st;
  if (F().Fstat(fd.get(), &st) != 0) return std::nullopt;
  if (st.st_size < in.old_length + in.source_length) return false;
  StoreIntent now;
  if (!AppendIdentity(fd.get(), in.old_length, &now)) return std::nullopt;
  if (now.head_sum != in.head_sum) return false;
  const Match m = CompareAt(fd.get(), in.old_length, in.source);
  if (m == Match::kUnread) return std::nullopt;
  return m == Match::kWhole && BornAt(fd.get(), in.birth_ns);
}

// Whether the bytes store `s` put stand where it put them now (looked at
// on `on`'s mount when given), in the file it put there: a new or replacing
// file begins with them (another party may have appended since), an
// appended one has them after its old bytes. Its source holds them. A store
// whose temp file is still there renamed nothing. Nullopt when a file could
// not be read: nothing can be said now.
std::optional<bool> Stands(const JournalStore& s, const OpenFolder* on) {
  const StoreIntent& in = s.intent;
  switch (in.kind) {
    case StoreKind::kCreate:
      if (s.final_path.empty() || IsRegular(in.temp)) return false;
      return HoldsWhole(s.final_path, in.source, on, false, s.birth);
    case StoreKind::kReplace:
      if (IsRegular(in.temp)) return false;
      return HoldsWhole(in.destination, in.source, on, false, s.birth);
    case StoreKind::kAppend:
      return HoldsAppended(in.destination, in, on);
    default:
      return false;
  }
}

// Whether the file at store `s`'s name is still the one it put there,
// whatever it holds now (another party may have edited it in place): it has
// the numbers the store's temp file had, or the birth time the store
// recorded (looked at on `on`'s mount).
bool StillItsFile(const JournalStore& s, const OpenFolder* on) {
  Fd fd;
  struct stat st;
  if (OpenToLook(PlacedPath(s), on, &fd) != true || F().Fstat(fd.get(), &st) != 0) return false;
  if (s.intent.kind == StoreKind::kCreate && s.final_inode != 0)
    return uint64_t(st.st_ino) == s.final_inode && BornAt(fd.get(), s.birth);
  return s.birth != 0 && F().BirthNs(fd.get()) == s.birth;
}

// Whether a later replacement of the same file, stored together with `s`
// (only replacements stored together are unconfirmed or open at one name
// at once), has its bytes, or its file, standing there now: `s` was renamed over by it,
// and is done once that one lasts. Nullopt as Stands.
std::optional<bool> ReplacedInGroup(const JournalState& state, const JournalStore& s,
                                    const OpenFolder* on) {
  if (s.intent.kind != StoreKind::kReplace) return false;
  for (auto it = state.stores.upper_bound(s.id); it != state.stores.end(); ++it) {
    const JournalStore& later = it->second;
    if (later.done || later.intent.kind != StoreKind::kReplace ||
        later.intent.destination != s.intent.destination || !SourceHere(later.intent))
      continue;
    const std::optional<bool> stands = Stands(later, on);
    if (stands != false) return stands;
    if (StillItsFile(later, on)) return true;  // (edited in place since)
  }
  return false;
}

// Stands, or was replaced in its group: done once its folder is synced.
// Nullopt when that cannot be told now.
std::optional<bool> StandsOrReplaced(const JournalState& state, const JournalStore& s,
                                     const OpenFolder* on) {
  const std::optional<bool> stands = Stands(s, on);
  if (stands != false) return stands;
  return ReplacedInGroup(state, s, on);
}

// ------------------------------------------------------------------ a store

// One store: what it works on and what became of it.
struct Job {
  StoreTurn* turn = nullptr;
  RecvJournal* journal = nullptr;
  StoreRequest req;
  std::string folder, file;
  uint64_t id = 0;  // its journal id, 0 without a journal
  StoreKind kind = StoreKind::kAppend;
  bool began = false;       // its intent is recorded
  bool ended = false;       // ... and its end (with others)
  bool leave_open = false;  // a failed append could not be cut back: the store stays open
  int last_error = 0;
  bool existed = false;
  bool stored = false;
  // The folder's sync failed after the file took its place: it stands but
  // may not last, so the source stays until a later sync confirms it.
  bool unconfirmed = false;
  // Not stored, and kept where it is without a rescue: a store still open
  // on the destination, or no record of the intent.
  bool blocked = false;
  bool unmade = false;  // the destination's folder was made but may not last
  Fd in;
  Fd dest_lock;  // the appended or replaced file's lock, until the end is recorded
  // When given, the source of a stored file goes later, with others
  // (RemoveSources), rather than at once.
  std::vector<Removal>* removals = nullptr;
  // The destination's folder, watched from before the store changes it:
  // the name it puts its file at is watched from then on (recv_watch.h).
  std::unique_ptr<FolderWatch> watch;
  // ... and open from before the change to its sync: the change and its
  // sync are made on one mount (a remount between makes the sync fail).
  OpenFolder dir;
  // What it recorded, where it put its file, and that file's birth time
  // (0: not known).
  StoreIntent intent;
  std::string placed;
  int64_t birth = 0;
  // A later replacement of its group renamed over its file: it follows that
  // one's file.
  const Job* replaced_by = nullptr;
  off_t size = 0;
  uint64_t source_device = 0, source_inode = 0;

  // Another process holds the destination's lock: kept without a rescue,
  // the wait said once (LockWholeFile), tried again later.
  bool locked = false;
  void WaitForLock() {
    last_error = EAGAIN;
    blocked = true;
    locked = true;
  }

  // A store of the destination is open or unconfirmed: kept without a
  // rescue, tried again once that one is settled (versions of one file are
  // stored, and confirmed, in order).
  bool held = false;
  void Held() {
    errno = EBUSY;
    Fail(kStrSaveFailed, req.destination);
    blocked = true;
    held = true;
  }

  // The drive of the receive folder is away (its mount point is not
  // mounted): kept without a rescue and tried again every second until it
  // is back, in order (said once by DriveReady). `drive` is where the
  // store found it, by the journal's `state` as the store read it.
  JournalState state;
  Drive drive;
  bool away = false;
  void Away() {
    last_error = ENODEV;
    blocked = true;
    held = true;
    away = true;
  }

  // The destination is not a regular file (a FIFO, a folder, a device
  // someone put under its name): nothing goes there. Kept without a
  // rescue and tried again by the retries, the log saying so once while it
  // lasts (LogStored forgets it). Not a lock's wait: no one lets it go soon.
  bool not_regular = false;
  void NotRegular() {
    last_error = kNotRegular;
    blocked = true;
    not_regular = true;
    SayOnce(NotRegularKey(req.destination),
            qk::strings::FormatPositional(kNotRegularText, {req.destination}));
  }

  void Fail(uint32_t text, const std::string& path) {
    last_error = errno;
    if (!req.retry) LogPathError(text, path, last_error);
  }
  std::string Temp() const { return LooseTempName(folder, file); }
  StoreIntent Intent(StoreKind store_kind) const {
    StoreIntent intent;
    intent.kind = store_kind;
    intent.folder_birth = dir.birth;
    intent.filesystem = dir.mount.identity;
    intent.mount = dir.tag;
    intent.mode = req.mode;
    intent.version = req.version;
    intent.source = req.source;
    intent.destination = req.destination;
    intent.source_length = size;
    intent.source_device = source_device;
    intent.source_inode = source_inode;
    intent.existed = existed;
    return intent;
  }
  // Records the intent durably (and names its temp file). Without it a
  // kill could leave the step half done with no one to know it: the store
  // does not go on.
  bool Begin(StoreIntent* intent) {
    kind = intent->kind;
    if (!journal) {
      if (kind != StoreKind::kAppend) intent->temp = Temp();
      return true;
    }
    if (journal->BeginStore(intent, folder, file, &id)) {
      began = true;
      this->intent = *intent;
      return true;
    }
    blocked = true;
    Fail(kStrSaveFailed, req.destination);
    return false;
  }
};

// Makes the destination's folder when missing; the new folders are synced
// in their parents before anything is stored in them.
void PrepareFolder(Job& job) {
  std::vector<std::string> made;
  // Nothing is made at or above the mount point of its drive: while the
  // drive is away, that would be the file system above it. Below it, the
  // folders are made through the drive's root held open: a drive that goes
  // meanwhile takes them with it (a clean unmount is refused while it is
  // held; a lazy one leaves them on the drive), and nothing lands on the
  // bare mount point.
  OpenFolder root;
  struct stat st;
  if (F().Stat(job.folder, &st) == 0 && S_ISDIR(st.st_mode)) return;  // (nothing to make)
  if (job.drive.state != DriveState::kUnrecorded && !job.drive.floor.empty() &&
      (!root.Open(job.drive.floor) || !OnDrive(root, job.drive))) {
    job.Away();
    return;
  }
  if (!MakeFolderPath(job.folder, &made, job.drive.floor, root.fd.ok() ? root.fd.get() : -1)) {
    if (job.journal && !DriveReady(*job.journal, &job.state.mounts, job.folder)) {
      job.Away();
      return;
    }
    job.Fail(kStrCreateFailed, job.folder);
    return;
  }
  // ... nor below it once it went: the drive may have gone between the look
  // and the making (what was made on the file system above goes again).
  for (const std::string& m : made) {
    OpenFolder f;
    if (job.drive.state == DriveState::kUnrecorded || (f.Open(m) && OnDrive(f, job.drive)))
      continue;
    UnmakeFolders(made);
    job.Away();
    return;
  }
  std::string failed;
  if (!made.empty() && !SyncMadeFolders(made, &failed)) {
    // Nothing is stored in a folder whose entry may not last: the file is
    // rescued instead, and the folders go again (when nothing came into
    // them meanwhile), so the next store makes them and tries the sync
    // again rather than stores into them.
    UnmakeFolders(made);
    job.Fail(kStrSaveFailed, failed);
    job.unmade = true;
  }
}

// Tells where a file that was neither stored nor rescued is.
void ReportKept(Job& job) {
  switch (job.req.kept_report) {
    case KeptReport::kWhereItIs:
      // One that waits for another process's lock, or for an earlier store
      // of its file, is told by its caller once it stops trying.
      if (!job.locked && !job.held) TellKept(job.req.source, job.req.window);
      break;
    case KeptReport::kWillStore:
      // A wait the log said once is not told again.
      if (!job.req.retry && !job.locked && !job.not_regular && !job.away) {
        std::string text = qk::strings::FormatPositional(kKeptVersionText, {job.req.destination});
        Log(text);
        PostTransErrText(text, job.req.window);
      }
      break;
    case KeptReport::kSilent:
      break;
  }
}

// Our own text (the system has none): a receive folder inotify cannot
// watch (%1 the folder, %2 the errno): a file a reader takes from it while
// its sync fails cannot be told from one a crash undid.
constexpr char kNotWatchedText[] =
    "フォルダを監視できないため、同期できなかった保存ファイルを他のプログラムが移動しても確かめられ"
    "ません（もう一度保存されることがあります） %1 (%2)";

// Watches the name the store is about to put its file at, from then on.
void WatchName(Job& job, const std::string& name, const std::string& temp) {
  if (!job.watch || !job.journal || job.id == 0) return;
  if (temp.empty()) {
    WatchFromNow(*job.watch, job.journal->root(), job.id, Leaf(name));
  } else {
    WatchRename(*job.watch, job.journal->root(), job.id, Leaf(name), Leaf(temp));
  }
}

// Says once that `folder` cannot be watched (a file a reader takes from it
// while its sync fails cannot be told from one a crash undid). False.
bool NotWatched(const std::string& folder, int error) {
  SayOnce("not watched " + folder,
          qk::strings::FormatPositional(kNotWatchedText, {folder, std::to_string(error)}));
  return false;
}

// Whether the bytes the store put stand at its name now (or those of the
// later replacement of its group that renamed over it).
bool StandsNow(const Job& job) {
  if (job.replaced_by) return StandsNow(*job.replaced_by);
  if (job.placed.empty()) return false;
  JournalStore s;
  s.id = job.id;
  s.intent = job.intent;
  s.final_path = job.placed;
  s.birth = job.birth;
  return Stands(s, nullptr) == true;
}

// Whether the name of an unconfirmed store's file is watched from now on
// (every event so far read: one that took it ended the store already). A
// watch voided meanwhile (its file system mounted again, events lost) is
// armed again when the file stands: no other process watches it.
bool Watched(const Job& job) {
  if (!job.watch) return false;
  if (!job.watch->armed()) return NotWatched(job.folder, job.watch->error());
  const std::string& owner = job.journal->owner();
  switch (WatchedStore(owner, job.journal->root(), job.id)) {
    case WatchedFile::kStands:
      return true;
    case WatchedFile::kDisplaced:
      return false;
    case WatchedFile::kNone:
      break;
  }
  FolderWatch again(owner, job.folder);
  if (!again.armed()) return NotWatched(job.folder, again.error());
  return WatchToLook(again, job.journal->root(), job.id, Leaf(job.placed)) && StandsNow(job) &&
         ConfirmWatched(owner, job.journal->root(), job.id);
}

// The end of every store: the end is recorded, then the source goes once
// the file is stored durably or rescued, else the page hears where it
// stays; a stored file is logged.
StoreResult FinishStore(Job& job) {
  StoreResult r;
  if (job.stored) {
    LogStored(job.req.destination, job.req.mode, job.existed);
  } else if (job.journal && !job.blocked && !job.leave_open &&
             job.drive.state != DriveState::kUnrecorded &&
             !DriveReady(*job.journal, &job.state.mounts, job.folder)) {
    // It failed as its drive went: it waits for the drive, not rescued.
    job.Away();
  }
  if (job.began && !job.ended && !job.leave_open) {
    const StoreEnd end = !job.stored       ? StoreEnd::kFailed
                         : job.unconfirmed ? StoreEnd::kUnconfirmed
                                           : StoreEnd::kStored;
    // A failed append was cut back: that lasts before anything else may
    // change the file (a later settle must not take other bytes for
    // this store's).
    const bool ended =
        job.journal->EndStore(job.id, end, !job.stored && job.kind == StoreKind::kAppend,
                              end == StoreEnd::kUnconfirmed && Watched(job), job.birth);
    // The store is done but the journal does not say so: the source stays,
    // and the next turn finds the store complete (watched meanwhile).
    if (!ended && job.stored) job.unconfirmed = true;
    if (ended && end != StoreEnd::kUnconfirmed) ForgetWatchedStore(job.journal->root(), job.id);
  }
  job.dest_lock.Close();
  bool rescued = false;
  std::string rescued_path;
  if (!job.stored && !job.blocked && !job.leave_open) {
    const std::string leaf = job.file.empty() ? std::string("file") : job.file;
    rescued = Rescue(*job.turn, job.req.source, job.req.version, leaf, job.req.destination,
                     job.req.mode, job.req.window, &rescued_path);
    if (!rescued && !rescued_path.empty()) {
      // Copied and told, not yet recorded: the source stays for the settle.
      job.in.Close();
      r.outcome = StoreOutcome::kRescued;
      r.error = job.last_error;
      return r;
    }
  }
  job.in.Close();
  r.stored = job.stored ? 1 : 0;
  r.outcome = job.stored ? StoreOutcome::kStored
              : rescued  ? StoreOutcome::kRescued
                         : StoreOutcome::kKept;
  r.blocked = job.blocked;
  r.locked = job.locked;
  r.held = job.held;
  r.away = job.away;
  if (job.stored && !job.unconfirmed) {
    if (job.removals) {
      job.removals->push_back({job.began ? job.id : 0, job.Intent(job.kind)});
    } else {
      RemoveSource(job.journal, job.began ? job.id : 0, job.Intent(job.kind));
    }
  } else if (!job.stored && !rescued) {
    ReportKept(job);
  }
  r.error = job.last_error;
  return r;
}

// Writes the source into a new temp file (bytes synced, then closed).
// False when it could not; the temp file is gone then.
bool WriteTemp(Job& job, const std::string& temp, const std::string& like) {
  Fd out(OpenTemp(temp, like));
  if (!out.ok()) {
    job.Fail(kStrOpenFailed, job.req.destination);
    return false;
  }
  bool ok = job.size == 0 || recvfs::CopyRest(job.in.get(), out.get());
  ok = ok && F().Fsync(out.get()) == 0;
  if (ok) job.birth = F().BirthNs(out.get());
  ok = out.Close() && ok;
  if (!ok) {
    job.Fail(kStrSaveFailed, job.req.destination);
    F().Unlink(temp);
  }
  return ok;
}

// Removes a temp file the store made and did not rename: gone for good
// (its folder synced) where it can be, so a power cut brings nothing back
// that no record names.
void RemoveTemp(Job& job, const std::string& temp) {
  if (F().Unlink(temp) == 0 && job.dir.fd.ok()) job.dir.Sync(job.folder);
}

// Syncs the folder where the store made or renamed an entry, through the
// descriptor it held since before the change.
void SyncNewEntry(Job& job) {
  if (job.dir.fd.ok() ? !job.dir.Sync(job.folder) : !recvfs::SyncFolder(job.folder)) {
    job.Fail(kStrSaveFailed, job.folder);
    job.unconfirmed = true;
  }
}

// An append of another process (one of another data folder) to the file
// an overwrite replaces ends first: its lock into job.dest_lock. False when
// the replacement waits: another process holds the file (a reader, or a
// lease), or the destination is not a regular file. One that cannot be
// opened otherwise (missing, unreadable) is replaced without the lock.
bool LockReplaced(Job& job) {
  job.dest_lock.Reset(OpenRegular(job.req.destination, O_RDONLY));
  if (!job.dest_lock.ok()) {
    if (errno == kNotRegular) {
      job.NotRegular();
      return false;
    }
    if (errno == EWOULDBLOCK) {
      job.WaitForLock();
      return false;
    }
    return true;
  }
  if (!LockWholeFile(job.dest_lock.get(), job.req.destination) && errno == EAGAIN) {
    job.WaitForLock();
    return false;
  }
  return true;
}

// Overwrite: the replacement is written and synced under a temp name and
// takes the destination's place.
void StoreByReplacement(Job& job) {
  job.existed = Exists(job.req.destination);
  StoreIntent intent = job.Intent(StoreKind::kReplace);
  if (!job.Begin(&intent)) return;
  const std::string temp = intent.temp;
  if (!WriteTemp(job, temp, job.req.destination)) return;
  if (!LockReplaced(job)) {
    RemoveTemp(job, temp);
    return;
  }
  WatchName(job, job.req.destination, temp);
  job.stored = F().Rename(temp, job.req.destination) == 0;
  if (!job.stored) {
    job.Fail(kStrSaveFailed, job.req.destination);
    RemoveTemp(job, temp);
    return;
  }
  job.placed = job.req.destination;
  SyncNewEntry(job);
}

// A new file whole under a free name: `fixed` takes the destination only
// (an append to a missing file), else the first free numbered name. False
// with EEXIST when `fixed` and the destination appeared meanwhile (the
// temp file is gone and the store ended then).
bool StoreAsNewFile(Job& job, bool fixed) {
  StoreIntent intent = job.Intent(StoreKind::kCreate);
  if (!job.Begin(&intent)) return true;
  const std::string temp = intent.temp;
  if (!WriteTemp(job, temp, "")) return true;
  struct stat made;
  if (F().Stat(temp, &made) != 0) {
    job.Fail(kStrSaveFailed, job.req.destination);
    F().Unlink(temp);
    return true;
  }
  int e = 0;
  bool named = false;  // a final name is recorded
  for (int n = 0;; ++n) {
    const std::string target = n == 0 ? job.req.destination : NumberedName(job.folder, job.file, n);
    // A name anything holds (a FIFO, a folder too) is not free: a new name
    // never touches what stands there, and whoever asks for one expects
    // the file under the next free name rather than a wait. (An append
    // finds it there and appends: AppendToFile refuses what is no file.)
    if (Exists(target)) {
      if (fixed) {
        e = EEXIST;
        break;
      }
      continue;
    }
    // Durable before the rename: a start must know which file the store
    // made, or it would store the version a second time.
    if (job.journal && !job.journal->NoteFinal(job.id, target, uint64_t(made.st_dev),
                                               uint64_t(made.st_ino), job.birth)) {
      job.blocked = true;
      job.Fail(kStrSaveFailed, job.req.destination);
      e = job.last_error;
      break;
    }
    named = named || job.journal != nullptr;
    WatchName(job, target, temp);
    if (F().RenameNoReplace(temp, target) == 0) {
      job.stored = true;
      job.placed = target;
      break;
    }
    e = errno;
    if (job.journal) ForgetWatchedStoreOf(job.journal->owner(), job.journal->root(), job.id);
    if (e != EEXIST) {
      job.Fail(kStrSaveFailed, job.req.destination);
      break;
    }
    if (fixed) break;
  }
  if (!job.stored) {
    if (named) {
      // A settle takes a named store's temp file that has gone for its
      // rename: its end is recorded before the file goes. Unrecorded, the
      // file stays for the settle.
      if (!job.journal->EndStore(job.id, StoreEnd::kFailed, false)) {
        job.last_error = errno;
        job.leave_open = true;
        return true;
      }
      job.began = false;
    }
    RemoveTemp(job, temp);
    if (fixed && e == EEXIST) {
      if (job.began) job.journal->EndStore(job.id, StoreEnd::kFailed, false);
      job.began = false;
      errno = EEXIST;
      return false;
    }
    return true;
  }
  SyncNewEntry(job);
  return true;
}

// Append onto an existing file, under the file's lock throughout: no
// process of another data folder appends meanwhile. Its old length and
// identity are recorded durably first, and a failure cuts the file back.
void AppendToFile(Job& job) {
  for (int tries = 0;; ++tries) {
    // Read too, for the bytes that identify the file (a file only its
    // owner's writes may reach is appended to all the same).
    Fd out(OpenRegular(job.req.destination, O_RDWR | O_APPEND));
    if (!out.ok() && errno == EACCES)
      out.Reset(OpenRegular(job.req.destination, O_WRONLY | O_APPEND));
    if (!out.ok()) {
      if (errno == kNotRegular) {
        job.NotRegular();
      } else if (errno == EWOULDBLOCK) {
        job.WaitForLock();  // a lease another process holds
      } else {
        job.Fail(kStrOpenFailed, job.req.destination);
      }
      return;
    }
    struct stat st, now;
    if (!LockWholeFile(out.get(), job.req.destination)) {
      if (errno == EAGAIN) {
        job.WaitForLock();
      } else {
        job.Fail(kStrOpenFailed, job.req.destination);
      }
      return;
    }
    if (F().Fstat(out.get(), &st) != 0) {
      job.Fail(kStrOpenFailed, job.req.destination);
      return;
    }
    // The name may have gone to another file meanwhile (an overwrite).
    if (F().Stat(job.req.destination, &now) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      if (tries + 1 < kRenamedTries) continue;
      // Never into a file the name no longer shows: the version waits.
      errno = EBUSY;
      job.Fail(kStrSaveFailed, job.req.destination);
      job.blocked = true;
      return;
    }
    const off_t old_size = st.st_size;
    if (job.size == 0) {
      job.stored = true;  // nothing to add
      return;
    }
    StoreIntent intent = job.Intent(StoreKind::kAppend);
    intent.old_length = old_size;
    intent.existed = true;
    if (!AppendIdentity(out.get(), old_size, &intent)) {
      job.Fail(kStrOpenFailed, job.req.destination);
      return;
    }
    if (!job.Begin(&intent)) return;
    // The file the name shows is the one appended to: watched from now.
    WatchName(job, job.req.destination, "");
    job.placed = job.req.destination;
    job.birth = intent.birth_ns;
    bool ok = recvfs::CopyRest(job.in.get(), out.get()) && F().Fsync(out.get()) == 0;
    if (ok) {
      job.stored = true;
      job.dest_lock.Reset(out.release());
      // The file's entry may not last yet (a store of another data folder
      // made it a moment ago): its folder is synced too, which costs
      // nothing where no entry of it changed.
      SyncNewEntry(job);
      return;
    }
    job.Fail(kStrSaveFailed, job.req.destination);
    // Nothing half-written stays: the old length, made to last.
    if (F().Ftruncate(out.get(), old_size) != 0 || F().Fsync(out.get()) != 0) {
      job.last_error = errno;
      // The torn bytes stay until a later turn cuts them back: the store
      // stays open, and the file takes nothing meanwhile.
      job.leave_open = true;
    }
    job.dest_lock.Reset(out.release());
    return;
  }
}

// Confirms the unconfirmed appends of `folder` whose bytes stand once it
// syncs (and ends those a watch saw taken); *state is read again when it
// changed. False when one stays unconfirmed. (Unconfirmed new and replacing
// files are the settle's: their entries are made again first.)
bool ConfirmFolder(StoreTurn& turn, JournalState* state, const std::string& folder);

}  // namespace

// ------------------------------------------------------------------ public

StoreTurn::StoreTurn() : loose_(LooseStoreLock()) {}
StoreTurn::~StoreTurn() = default;

std::string StoreTurn::data_folder() const {
  return journal_ ? journal_->data_folder() : GetAppFolder();
}

void LogStored(const std::string& destination, int mode, bool existed) {
  // A destination that is no regular file again later is said again.
  ForgetSaid(NotRegularKey(destination));
  if (existed) {
    Log(qk::strings::FormatPositional(EngineText(kStrReceivedWithMode),
                                      {destination, EngineText(ModeText(mode))}));
  } else {
    Log(qk::strings::FormatPositional(EngineText(kStrReceived), {destination}));
  }
}

std::string DisplayName(const std::string& name, qk::NameEncoding enc) {
  if (enc == qk::NameEncoding::kCp932) {
    if (auto utf8 = qk::cp::Cp932ToUtf8(name)) return *utf8;
    std::string shown;
    for (unsigned char c : name) shown += c < 0x80 ? char(c) : '?';
    return shown;
  }
  return name;
}

std::string TerminalSubFolder(const std::string& folder, uint16_t id) {
  const char* separator = folder.empty() || folder.back() == '/' ? "" : "/";
  return qk::strings::Printf("%s%s%05u/", folder.c_str(), separator, unsigned(id));
}

std::string RecvFolderOf(const std::string& folder, int exist_sub, uint16_t id) {
  if (exist_sub == 1) return TerminalSubFolder(folder, id);
  return folder;
}

std::optional<std::string> DestinationOf(const SpooledVersion& version) {
  const VersionMeta& m = version.meta;
  std::optional<std::string> path = qk::ConfinePeerName(
      RecvFolderOf(m.recv_folder, m.exist_sub_recv_dir, m.terminal_id), m.name, m.encoding);
  if (path) *path = NormalPath(*path);
  return path;
}

void PostTransErrText(const std::string& text, ErrTextReceiver* window) {
  if (window && !IsQuietMode()) window->PostErrText(text);
}

void TellKept(const std::string& path, ErrTextReceiver* window) {
  // Where it is lasts before the operator hears of it: its entry, and the
  // entry of its folder (a work folder the session made).
  const std::string folder = FolderOf(path);
  if (recvfs::SyncFolder(folder) && folder.size() > 1)
    recvfs::SyncFolder(FolderOf(folder.substr(0, folder.size() - 1)));
  std::string text = qk::strings::Printf(EngineText(kStrSavedElsewhere).c_str(), path.c_str());
  Log(text);
  PostTransErrText(text, window);
}

bool DestinationHeld(const JournalState& state, const std::string& destination) {
  for (const auto& [id, s] : state.stores)
    if (!s.done && s.intent.kind != StoreKind::kRescue && Names(s, destination)) return true;
  return false;
}

StoreResult StoreFile(StoreTurn& turn, const StoreRequest& req) {
  Job job;
  job.turn = &turn;
  job.journal = turn.journal();
  job.req = req;
  SplitDestination(req.destination, &job.folder, &job.file);
  if (req.mode != kSameFileAppend && req.mode != kSameFileNewName &&
      req.mode != kSameFileOverwrite) {
    // Nothing is stored by a rule nobody knows; the file stays for the operator.
    job.last_error = EINVAL;
    job.blocked = true;
    return FinishStore(job);
  }
  if (job.journal) {
    JournalState& state = job.state;
    if (!job.journal->State(&state)) {
      job.Fail(kStrSaveFailed, req.destination);
      job.blocked = true;
      return FinishStore(job);
    }
    // Its drive away, it waits (and so do the later versions of its file).
    if (!DriveReady(*job.journal, &state.mounts, job.folder, &job.drive)) {
      job.Away();
      return FinishStore(job);
    }
    // What was stored here before and may not last yet is confirmed first
    // where it can be: one still unconfirmed at this name holds it.
    ConfirmFolder(turn, &state, job.folder);
    if (DestinationHeld(state, req.destination)) {
      job.Held();
      return FinishStore(job);
    }
  }
  PrepareFolder(job);
  if (job.unmade || job.away) return FinishStore(job);
  if (job.journal) job.watch = std::make_unique<FolderWatch>(job.journal->owner(), job.folder);
  // (A folder that cannot be opened fails the store at its destination.)
  job.dir.Open(job.folder);
  if (job.dir.fd.ok() && !OnDrive(job.dir, job.drive)) {
    // The drive went between the look and the open: nothing is written
    // into what its mount point shows now.
    job.Away();
    return FinishStore(job);
  }
  // Its drive is known before anything is stored on it.
  if (job.journal && job.dir.fd.ok())
    NoteDrive(*job.journal, &job.state.mounts, job.dir, job.folder);
  job.in.Reset(F().Open(req.source, O_RDONLY));
  if (!job.in.ok()) {
    const bool missing = errno == ENOENT;
    job.Fail(kStrOpenFailed, req.source);
    StoreResult r;
    r.outcome = missing ? StoreOutcome::kNoSource : StoreOutcome::kKept;
    r.error = job.last_error;
    return r;
  }
  struct stat st;
  if (F().Fstat(job.in.get(), &st) == 0) {
    job.size = st.st_size;
    job.source_device = uint64_t(st.st_dev);
    job.source_inode = uint64_t(st.st_ino);
  }

  if (req.mode == kSameFileOverwrite) {
    StoreByReplacement(job);
  } else {
    job.existed = Exists(req.destination);
    if (req.mode == kSameFileNewName) {
      StoreAsNewFile(job, false);
    } else if (!job.existed) {
      // A missing destination is made whole under its name; when it
      // appeared meanwhile, the source is appended to it after all.
      if (!StoreAsNewFile(job, true)) {
        job.existed = true;
        job.id = 0;
        if (F().Lseek(job.in.get(), 0, SEEK_SET) == 0) {
          AppendToFile(job);
        } else {
          job.Fail(kStrOpenFailed, req.source);
        }
      }
    } else {
      AppendToFile(job);
    }
  }
  return FinishStore(job);
}

namespace {

// Overwrites of work-folder files stored together, in this order: their
// intents recorded with one sync, their temp files written and synced at
// once, renamed in order (a replacement that fails ends durably before a
// later one of the same file takes its place), each folder synced once,
// then their ends and their sources, a sync of each work folder. Each takes
// the steps of StoreFile, in the same order. More may join while the temp
// files are written: they are recorded after the others, and renamed after
// them.
class Replacements {
 public:
  Replacements(StoreTurn& turn, std::vector<StoreResult>* results)
      : turn_(turn), journal_(turn.journal()), results_(results) {
    read_ = journal_->State(&state_);
  }

  // Takes reqs[at] for each `at` of `which` (its result goes to the same
  // place of *results).
  void Add(const std::vector<StoreRequest>& reqs, const std::vector<std::size_t>& which) {
    std::vector<std::size_t> added;
    for (std::size_t at : which) {
      jobs_.push_back(std::make_unique<Job>());
      Job& job = *jobs_.back();
      job.turn = &turn_;
      job.journal = journal_;
      job.req = reqs[at];
      job.removals = &removals_;
      SplitDestination(job.req.destination, &job.folder, &job.file);
      if (!read_) {
        job.Fail(kStrSaveFailed, job.req.destination);
        job.blocked = true;
        (*results_)[at] = FinishStore(job);
        continue;
      }
      // Its drive away, it waits (and so do the later stores of its file).
      if (!DriveReady(*journal_, &state_.mounts, job.folder, &job.drive)) {
        job.Away();
        (*results_)[at] = FinishStore(job);
        continue;
      }
      job.state.mounts = state_.mounts;
      // A file stored here before is confirmed first where it can be; one
      // still unconfirmed at this name holds it.
      if (confirmed_.insert(job.folder).second) ConfirmFolder(turn_, &state_, job.folder);
      if (DestinationHeld(state_, job.req.destination)) {
        job.Held();
        (*results_)[at] = FinishStore(job);
        continue;
      }
      PrepareFolder(job);
      if (job.unmade || job.away) {
        (*results_)[at] = FinishStore(job);
        continue;
      }
      job.watch = std::make_unique<FolderWatch>(journal_->owner(), job.folder);
      // The folder is synced through a descriptor opened before any of
      // the group changes it.
      auto dir = dirs_.find(job.folder);
      if (dir == dirs_.end()) {
        dir = dirs_.emplace(job.folder, std::make_unique<OpenFolder>()).first;
        dir->second->Open(job.folder);
      }
      job.dir.birth = dir->second->birth;
      job.dir.tag = dir->second->tag;
      job.dir.mount = dir->second->mount;
      if (!dir->second->fd.ok()) {
        errno = dir->second->error;
        job.Fail(kStrOpenFailed, job.folder);
        (*results_)[at] = FinishStore(job);
        continue;
      }
      if (!OnDrive(*dir->second, job.drive)) {
        // The drive went between the look and the open.
        job.Away();
        (*results_)[at] = FinishStore(job);
        continue;
      }
      NoteDrive(*journal_, &state_.mounts, *dir->second, job.folder);
      job.in.Reset(F().Open(job.req.source, O_RDONLY));
      if (!job.in.ok()) {
        const bool missing = errno == ENOENT;
        job.Fail(kStrOpenFailed, job.req.source);
        (*results_)[at].outcome = missing ? StoreOutcome::kNoSource : StoreOutcome::kKept;
        (*results_)[at].error = job.last_error;
        continue;
      }
      struct stat st;
      if (F().Fstat(job.in.get(), &st) == 0) {
        job.size = st.st_size;
        job.source_device = uint64_t(st.st_dev);
        job.source_inode = uint64_t(st.st_ino);
      }
      job.existed = Exists(job.req.destination) ||
                    std::any_of(live_.begin(), live_.end(), [&](const Live& earlier) {
                      return earlier.job->req.destination == job.req.destination;
                    });
      added.push_back(live_.size());
      live_.push_back({&job, at, StoreIntent(), false});
    }
    if (added.empty()) return;
    std::vector<RecvJournal::NewStore> news;
    for (std::size_t i : added) {
      Live& l = live_[i];
      l.job->kind = StoreKind::kReplace;
      l.intent = l.job->Intent(StoreKind::kReplace);
      news.push_back({&l.intent, l.job->folder, l.job->file, &l.job->id});
    }
    const bool begun = journal_->BeginStores(news);
    const int begin_error = errno;
    for (std::size_t i : added) {
      Job& job = *live_[i].job;
      if (!begun) {
        errno = begin_error;
        job.blocked = true;
        job.Fail(kStrSaveFailed, job.req.destination);
        continue;
      }
      job.began = true;
      job.intent = live_[i].intent;
      Write(i);
    }
  }

  // Waits for the temp files; meanwhile `more` is asked now and then for
  // stores to add (with their places in *results).
  void Wait(const std::function<std::vector<std::size_t>()>& more,
            const std::vector<StoreRequest>& reqs) {
    std::unique_lock<std::mutex> lock(mu_);
    while (writing_ > 0) {
      if (more) {
        lock.unlock();
        const std::vector<std::size_t> joining = more();
        if (!joining.empty()) Add(reqs, joining);
        lock.lock();
      }
      cv_.wait_for(lock, more ? kJoinPoll : std::chrono::hours(1),
                   [this] { return writing_ == 0; });
    }
    lock.unlock();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // Renames, syncs and ends them; the sources go now, or into *left (and
  // the locks of the files they replaced into *locks).
  void Finish(std::vector<Removal>* left, std::vector<int>* locks) {
    std::set<std::string> locked;  // held by another process: what goes there waits
    for (std::size_t i = 0; i < live_.size(); ++i) {
      Job& job = *live_[i].job;
      if (!job.began || job.blocked) continue;
      if (!live_[i].written) {
        EndFailed(i);
        continue;
      }
      const bool behind = locked.count(job.req.destination) > 0;
      if (behind || !LockReplaced(job)) {
        // A reader holds it, or it is no regular file: this one waits, and
        // so do later ones there.
        locked.insert(job.req.destination);
        if (behind) job.WaitForLock();
        job.dest_lock.Close();
        F().Unlink(live_[i].intent.temp);
        EndFailed(i);
        continue;
      }
      WatchName(job, job.req.destination, live_[i].intent.temp);
      job.stored = F().Rename(live_[i].intent.temp, job.req.destination) == 0;
      if (job.stored) job.placed = job.req.destination;
      if (!job.stored) {
        ForgetWatchedStoreOf(journal_->owner(), journal_->root(), job.id);
        job.Fail(kStrSaveFailed, job.req.destination);
        // The file stays as it was: a later one locks it next.
        job.dest_lock.Close();
        F().Unlink(live_[i].intent.temp);
        EndFailed(i);
      }
    }
    std::vector<std::string> folders;
    for (const Live& l : live_)
      if (l.job->stored &&
          std::find(folders.begin(), folders.end(), l.job->folder) == folders.end())
        folders.push_back(l.job->folder);
    for (const std::string& folder : folders) {
      if (dirs_[folder]->Sync(folder)) continue;
      const int e = errno;
      for (const Live& l : live_) {
        if (!l.job->stored || l.job->folder != folder) continue;
        errno = e;
        l.job->Fail(kStrSaveFailed, folder);
        l.job->unconfirmed = true;
      }
    }
    // Their ends at once; when they cannot be written, a stored one's
    // source stays for the next turn, which finds it complete (as
    // FinishStore).
    std::map<std::string, const Job*> last_at;
    for (const Live& l : live_)
      if (l.job->stored) last_at[l.job->req.destination] = l.job;
    for (const Live& l : live_)
      if (l.job->stored && last_at[l.job->req.destination] != l.job)
        l.job->replaced_by = last_at[l.job->req.destination];
    std::vector<RecvJournal::Ended> ends;
    for (const Live& l : live_) {
      if (!l.job->began) continue;
      const StoreEnd end = !l.job->stored       ? StoreEnd::kFailed
                           : l.job->unconfirmed ? StoreEnd::kUnconfirmed
                                                : StoreEnd::kStored;
      // A replacement renamed over by a later one of the group follows
      // that one's file: its watch does not take our own rename for a
      // reader's.
      ends.push_back(
          {l.job->id, end, end == StoreEnd::kUnconfirmed && Watched(*l.job), l.job->birth});
      l.job->ended = true;
      if (end != StoreEnd::kUnconfirmed) ForgetWatchedStore(journal_->root(), l.job->id);
    }
    if (!ends.empty() && !journal_->EndStores(ends, false)) {
      for (const Live& l : live_)
        if (l.job->began && l.job->stored) l.job->unconfirmed = true;
    }
    if (locks) {
      for (const Live& l : live_)
        if (l.job->dest_lock.ok()) locks->push_back(l.job->dest_lock.release());
    }
    for (const Live& l : live_) (*results_)[l.at] = FinishStore(*l.job);
    if (left) {
      left->insert(left->end(), removals_.begin(), removals_.end());
    } else {
      RemoveSources(journal_, removals_);
    }
  }

 private:
  // How often a group whose files are written looks for more.
  static constexpr std::chrono::milliseconds kJoinPoll{2};

  struct Live {
    Job* job;
    std::size_t at;  // its place in *results_
    StoreIntent intent;
    bool written = false;  // set by its writer
  };

  // Writes live_[i]'s temp file, on a thread of its own on the real file
  // system (syncs of different files overlap); at once on one a test put in
  // place, so its calls come in one order.
  void Write(std::size_t i) {
    Live* l = &live_[i];
    auto write = [this, l] {
      l->written = WriteTemp(*l->job, l->intent.temp, l->job->req.destination);
      std::lock_guard<std::mutex> lock(mu_);
      --writing_;
      cv_.notify_all();
    };
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++writing_;
    }
    if (recvfs::Installed()) {
      write();
    } else {
      threads_.emplace_back(write);
    }
  }

  // Whether a later one replaces the same file: an earlier one that failed
  // must say so durably first, or a start would take its file for one
  // replaced since.
  bool ReplacedLater(std::size_t i) const {
    for (std::size_t j = i + 1; j < live_.size(); ++j)
      if (live_[j].job->began && live_[j].job->req.destination == live_[i].job->req.destination)
        return true;
    return false;
  }

  void EndFailed(std::size_t i) {
    Job& job = *live_[i].job;
    if (!ReplacedLater(i)) return;
    const int e = job.last_error;
    if (journal_->EndStore(job.id, StoreEnd::kFailed, true)) {
      job.began = false;
    } else {
      // Not known to have failed: the later ones wait.
      for (std::size_t j = i + 1; j < live_.size(); ++j) {
        Job& later = *live_[j].job;
        if (!later.began || later.req.destination != job.req.destination) continue;
        F().Unlink(live_[j].intent.temp);
        later.blocked = true;
        later.Fail(kStrSaveFailed, later.req.destination);
      }
    }
    job.last_error = e;
  }

  StoreTurn& turn_;
  RecvJournal* journal_;
  std::vector<StoreResult>* results_;
  JournalState state_;
  bool read_ = false;
  std::set<std::string> confirmed_;  // folders whose earlier stores were confirmed
  std::map<std::string, std::unique_ptr<OpenFolder>> dirs_;  // the folders, open
  std::vector<std::unique_ptr<Job>> jobs_;
  std::deque<Live> live_;  // in the order recorded; never moved (writers hold them)
  std::vector<Removal> removals_;
  std::mutex mu_;
  std::condition_variable cv_;
  int writing_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

struct LeftSourcesAccess {
  static void Leave(LeftSources* left, RecvJournal* journal, std::vector<Removal> sources,
                    std::vector<int> locks) {
    left->locks_.insert(left->locks_.end(), locks.begin(), locks.end());
    std::lock_guard<std::mutex> lock(g_leaving_mu);
    left->journal_ = journal;
    for (Removal& r : sources) {
      if (r.id != 0) g_leaving.insert({journal, r.id});
      left->sources_.push_back(std::move(r));
    }
  }
};

void LeftSources::Remove() {
  // The locks go meanwhile, shared among a few threads.
  const std::vector<int> locks = std::move(locks_);
  locks_.clear();
  const std::size_t shares = std::min<std::size_t>(locks.size(), 4);
  AtOnce(shares + 1, [&](std::size_t i) {
    if (i < shares) {
      for (std::size_t k = i; k < locks.size(); k += shares) F().Close(locks[k]);
    } else if (!sources_.empty()) {
      RemoveSources(journal_, sources_);
    }
  });
  if (sources_.empty()) return;
  std::lock_guard<std::mutex> lock(g_leaving_mu);
  for (const Removal& r : sources_) g_leaving.erase({journal_, r.id});
  sources_.clear();
}

std::vector<StoreResult> StoreFiles(StoreTurn& turn, const std::vector<StoreRequest>& reqs,
                                    LeftSources* left, const MoreStores& more) {
  std::vector<StoreRequest> all = reqs;
  std::vector<StoreResult> results(reqs.size());
  std::vector<std::size_t> together;
  std::vector<Removal> leaving;
  std::vector<int> locks;
  auto replacing = [&](const StoreRequest& req) {
    return turn.journal() && req.mode == kSameFileOverwrite && req.version == 0;
  };
  auto flush = [&](bool last) {
    if (together.empty()) return;
    Replacements group(turn, &results);
    group.Add(all, together);
    together.clear();
    std::function<std::vector<std::size_t>()> join;
    std::vector<std::size_t> after;  // given by `more`, stored after the group
    if (last && more) {
      // Only after the last of `reqs`: none of them waits behind one that
      // joins.
      join = [&] {
        std::vector<std::size_t> joining;
        for (StoreRequest& req : more()) {
          (after.empty() && replacing(req) ? joining : after).push_back(all.size());
          all.push_back(std::move(req));
          results.emplace_back();
        }
        return joining;
      };
    }
    group.Wait(join, all);
    group.Finish(left ? &leaving : nullptr, left ? &locks : nullptr);
    for (std::size_t at : after) results[at] = StoreFile(turn, all[at]);
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (replacing(reqs[i])) {
      together.push_back(i);
      continue;
    }
    flush(false);
    results[i] = StoreFile(turn, reqs[i]);
  }
  flush(true);
  if (left) LeftSourcesAccess::Leave(left, turn.journal(), std::move(leaving), std::move(locks));
  return results;
}

// ---------------------------------------------------------------- settling

namespace {

// Whether `boot` (recorded) is the running one: no crash of the machine
// came between.
bool ThisBoot(const std::string& boot) { return !boot.empty() && boot == BootId(); }

// The folder whose entry makes the store's file last.
std::string EntryFolder(const JournalStore& s) {
  if (s.intent.kind == StoreKind::kCreate && !s.final_path.empty()) return FolderOf(s.final_path);
  return FolderOf(s.intent.destination);
}

// Whether an unconfirmed store's file, no longer at its destination, was
// taken by another party (a reader moved or deleted it).
enum class Missing {
  kTaken,     // its name was seen moved or removed by a watch of this process
  kNotTaken,  // nothing shows it: a crash or an unmount may have undone it
  kAsk,       // another process that lives watches it: it judges
};

// Where the watch of an unconfirmed store's name is.
enum class WatchOf {
  kNone,       // none: no watcher, another boot, its process gone, its watch void
  kHere,       // this process's (*seen: what it saw)
  kElsewhere,  // another live process's (or the boot cannot be read now)
};

WatchOf WatchOfStore(const RecvJournal& journal, const JournalStore& s, WatchedFile* seen) {
  *seen = WatchedStore(journal.owner(), journal.root(), s.id);
  if (*seen != WatchedFile::kNone) return WatchOf::kHere;
  // Not watched by this owner (any more): the watcher the journal names,
  // when it is another owner that lives, judges.
  if (!s.unconfirmed || s.unconfirmed_watcher.empty() || s.unconfirmed_boot.empty() ||
      s.unconfirmed_watcher == journal.owner())
    return WatchOf::kNone;
  const std::string boot = BootId();
  if (boot.empty()) return WatchOf::kElsewhere;  // not known now: judged later
  if (boot != s.unconfirmed_boot) return WatchOf::kNone;
  return OwnerAlive(s.unconfirmed_watcher, journal.root()) ? WatchOf::kElsewhere : WatchOf::kNone;
}

// The boot store `s` was recorded in (an older record's: its owner's).
std::string StoreBoot(const JournalStore& s) {
  return s.intent.boot.empty() ? BootOfOwner(s.owner) : s.intent.boot;
}

// Where a redo of a store's entry puts its file aside for a moment
// (Settler::MakeEntryAgain): beside its temp file, under another name.
std::string AsideName(const StoreIntent& in) {
  const std::size_t tmp = in.temp.rfind(".tmp");
  return (tmp == std::string::npos ? in.temp : in.temp.substr(0, tmp)) + ".aside.tmp";
}

// Whether store `s` is known to have put its file in place (when its temp
// file is gone): its end says it is unconfirmed, or, a new file, its final
// name is recorded (its temp file goes by its rename alone then).
bool KnownPlaced(const JournalStore& s) {
  return s.unconfirmed || (s.intent.kind == StoreKind::kCreate && !s.final_path.empty());
}

// Whether store `s` is known to have put its file in place, and nothing
// can have undone that in the folder open in `dir` since: it ran in the
// running boot, and the folder is on the mount it changed, by a mount id
// the kernel never gives again.
bool Undisturbed(const JournalStore& s, const OpenFolder& dir) {
  if (!KnownPlaced(s)) return false;
  const std::string boot = s.unconfirmed ? s.unconfirmed_boot : StoreBoot(s);
  const std::string& mount = s.intent.mount;
  return ThisBoot(boot) && !mount.empty() && mount[0] == 'u' && dir.tag == mount;
}

// Whether the take a watch saw of store `s`'s file still stands: it was
// seen in this boot, on the mount `mount` (MountTag) the folder is on (a take on
// a mount since unmounted may be undone with it). A mount id the kernel
// gives again shows that only while the owner whose watch saw it lives: it
// hears an unmount and takes the take back (NoteTakeUndone).
bool TakeStands(const RecvJournal& journal, const JournalStore& s, const std::string& mount) {
  if (!ThisBoot(s.taken_boot) || (!s.taken_mount.empty() && s.taken_mount != mount)) return false;
  if (!s.taken_mount.empty() && s.taken_mount[0] == 'u') return true;
  if (s.taken_owner.empty()) return false;
  // This process's watch: it has heard what came to it so far (an unmount
  // after the take makes it tell nothing).
  if (OwnerOfThisProcess(s.taken_owner)) {
    DrainFolderWatches();
    return WatchedStore(s.taken_owner, journal.root(), s.id) == WatchedFile::kDisplaced;
  }
  return OwnerAlive(s.taken_owner, journal.root());
}

// The one judge of a missing file, for every path that finds one (a
// store's folder confirmed, a settle). Only a watch set before the file
// stood (or before it was found there), that saw its name moved or removed
// and heard no unmount or loss of events before, tells a reader from a
// crash of the machine or a remount of its file system, which undo the
// rename too in the same boot. (What a watch saw is recorded as it is read:
// a store it saw taken has ended already.) Without such evidence the file
// is stored again.
// A take seen stands only while nothing undid the store's rename since: a
// crash or a remount that did brings its temp file back (`temp_back`: it
// was there when the settle began), and the take that was seen then took
// another file; and only in the boot it was seen in.
// In the boot the store ran in, on the very mount it changed (a mount id
// the kernel never gives again shows it), nothing can have undone its
// rename: a file gone from its name, or another file there, is another
// party's doing whatever a watch saw.
Missing JudgeMissing(const RecvJournal& journal, const JournalStore& s, bool temp_back,
                     const OpenFolder& dir) {
  if (temp_back) return Missing::kNotTaken;
  // (What this owner's watch saw is recorded, with its mount, as it is
  // read: the record judges it, or the watch itself for what it saw a
  // moment ago.)
  if (TakeStands(journal, s, dir.tag) ||
      SeenTakenOn(journal.owner(), journal.root(), s.id, dir.tag, dir.device, dir.inode))
    return Missing::kTaken;
  WatchedFile seen = WatchedFile::kNone;
  if (WatchOfStore(journal, s, &seen) == WatchOf::kElsewhere) return Missing::kAsk;
  if (Undisturbed(s, dir)) return Missing::kTaken;
  return Missing::kNotTaken;
}

// Whether the bytes an interrupted append left may have lost data to a
// power cut or an unmount (their zeros are then this store's): the machine
// started again, or the file system may have been mounted again since. A
// kill alone leaves what the process wrote whole; only a mount id the
// kernel never gives again shows there was no remount (an older kernel's
// next mount gets the same id).
bool ZerosMayBeTorn(const JournalStore& s, int fd) {
  if (!ThisBoot(StoreBoot(s))) return true;
  const std::string now = F().MountTag(fd);
  if (s.intent.mount.empty() || now.empty() || s.intent.mount[0] != 'u') return true;
  return now != s.intent.mount;
}

// Our own text (the system has none): a receive folder that cannot be
// opened (%1 the folder, %2 the errno): what was stored there waits.
constexpr char kFolderUnopenedText[] =
    "受信フォルダを開けないため、保存の確認を待っています %1 (%2)";

// Our own text (the system has none): a store's file, written to by
// another party as well, that a file put at its name while its entry was
// made again left aside, kept under a numbered name (%1 where it is, %2
// its name).
constexpr char kKeptBesideText[] =
    "保存し直す間に別のファイルがその名前に置かれたため、ファイルを別の名前で残しました %1 (%2)";

struct Settler {
  StoreTurn& turn;
  RecvJournal& journal;
  const JournalState& state;
  SettleReport* report;
  // Work-folder files of stores put back, stored again once every store
  // is settled (a later store still open on the file would hold it back),
  // and whether their files had been in place.
  struct Again {
    StoreRequest req;
    bool placed = false;
  };
  std::vector<Again> redo;
  // The stores this settle ended for good.
  std::set<uint64_t> ended;
  // The mounts receive folders were stored on (another drive found at a
  // mount point is recorded as it is found).
  MountRecords mounts;

  // The store's end, durably; false when it could not be recorded.
  bool End(const JournalStore& s, StoreEnd end, bool watched = false) {
    if (journal.EndStore(s.id, end, true, watched)) {
      // (Its watch goes once its end lasts: what it saw is still needed
      // until then.)
      if (end != StoreEnd::kUnconfirmed) {
        ForgetWatchedStore(journal.root(), s.id);
        ended.insert(s.id);
      }
      return true;
    }
    Log(qk::strings::FormatPositional(kNotSettledText,
                                      {journal.root() + "journal", std::to_string(errno)}));
    ++report->unsettled;
    return false;
  }

  // A store undone: a version waits again; a work-folder file is stored
  // again now. `lock` (the file's, held by an append's settle) goes once
  // the end is recorded. `gone`: its file stood and is gone, and nothing
  // tells who took it: the folder may hold it twice, and the log says so.
  void PutBack(const JournalStore& s, Fd* lock = nullptr, bool gone = false) {
    // Said first: a record that did not last may still be read by another
    // start, which then stores it again.
    if (gone) Log(qk::strings::FormatPositional(kStoredAgainText, {PlacedPath(s)}));
    const bool ended = End(s, StoreEnd::kPutBack);
    if (lock) lock->Close();
    if (!ended) return;
    ++report->put_back;
    if (s.intent.version == 0 && SourceHere(s.intent)) {
      StoreRequest req;
      req.source = s.intent.source;
      req.destination = s.intent.destination;
      req.mode = s.intent.mode;
      redo.push_back({req, gone && KnownPlaced(s)});
    }
  }

  // Stores the work-folder files put back again, in order. A replacement
  // a later one put back renamed over (the two of one group) is done by
  // that one: it is not stored again after it.
  void Redo() {
    for (std::size_t i = 0; i < redo.size(); ++i) {
      const StoreRequest& req = redo[i].req;
      const bool replaced =
          std::any_of(redo.begin() + long(i) + 1, redo.end(), [&](const Again& a) {
            return a.placed && a.req.destination == req.destination &&
                   a.req.mode == kSameFileOverwrite && req.mode == kSameFileOverwrite;
          });
      if (replaced) {
        if (F().Unlink(req.source) == 0 || errno == ENOENT) GoneForGood(FolderOf(req.source));
        continue;
      }
      StoreResult r = StoreFile(turn, req);
      if (r.outcome != StoreOutcome::kKept) ++report->redone;
    }
  }

  // Found complete: its end, then its source goes. Unconfirmed (its
  // folder's sync failed), its name is watched when `watched`.
  void Complete(const JournalStore& s, bool synced, bool watched) {
    const StoreEnd end = synced ? StoreEnd::kStored : StoreEnd::kUnconfirmed;
    if (!End(s, end, !synced && watched)) return;
    ++report->completed;
    // The store was whole when it was cut off, before it could say so.
    LogStored(s.intent.destination, s.intent.mode, s.intent.existed);
    if (synced) RemoveSource(&journal, s.id, s.intent);
  }

  // The file of store `s` is not where it put it (its folder was synced
  // through `dir` before it was looked at, which makes a take seen last):
  // done when a watch saw a reader take it, else stored again once its
  // absence lasts.
  void Gone(const JournalStore& s, const OpenFolder& dir, bool temp_back) {
    const Missing missing = JudgeMissing(journal, s, temp_back, dir);
    if (missing == Missing::kAsk) {
      ++report->unsettled;
      return;
    }
    // A file at its name that may be its own, edited in place by another
    // party (its numbers, and its birth time where known, are the store's):
    // the entry a failed sync covered is made again, whoever's file it is.
    if (s.unconfirmed && !temp_back && StillItsFile(s, &dir)) {
      const Redone redone = MakeEntryAgain(s, &dir);
      if (redone == Redone::kLeft || redone == Redone::kUnsynced) {
        ++report->unsettled;
        return;
      }
    }
    switch (missing) {
      case Missing::kAsk:
        return;
      case Missing::kTaken:
        if (End(s, StoreEnd::kStored)) {
          ++report->completed;
          RemoveSource(&journal, s.id, s.intent);
        }
        return;
      case Missing::kNotTaken:
        // What took it away lasts first: a crash must not bring it back
        // beside the next copy (nor a copy a redo of its entry put aside,
        // which a crash brought back).
        if (!s.intent.temp.empty() && F().Unlink(AsideName(s.intent)) != 0 && errno != ENOENT) {
          ++report->unsettled;
          return;
        }
        if (!dir.Sync(EntryFolder(s))) {
          ++report->unsettled;
          return;
        }
        PutBack(s, nullptr, true);
        return;
    }
  }

  void Rescue(const JournalStore& s) {
    const StoreIntent& in = s.intent;
    const std::string copy = in.destination;
    const std::string folder = FolderOf(copy);
    struct stat st;
    bool whole = IsRegular(copy, &st);
    if (whole) {
      whole = SourceHere(in) ? HoldsWhole(copy, in.source, nullptr).value_or(false)
                             : st.st_size == in.source_length;
    }
    if (whole) {
      Fd fd(OpenRegular(copy, O_RDONLY));
      whole = fd.ok() && F().Fsync(fd.get()) == 0 && SyncMadeFolders({folder}, nullptr);
      if (!whole) {
        ++report->unsettled;
        return;  // tried again at the next turn
      }
      TellRescued(copy, nullptr);
      if (!End(s, StoreEnd::kRescued)) return;
      ++report->rescued;
      RemoveSource(&journal, s.id, in);
      return;
    }
    // A copy cut short goes with its folder, then the file is stored again.
    // Only what is shown to be this rescue's goes: its folder (made before
    // the record, by its birth time and file system) and in it a file whose
    // bytes are the start of the source's (zeros where a power cut tore
    // them); anything else there is another's and stays.
    OpenFolder dir;
    const bool own_folder = dir.Open(folder) && dir.Same(in);
    if (own_folder && IsRegular(copy)) {
      Fd fd(OpenRegular(copy, O_RDONLY));
      const Match m =
          fd.ok() && SourceHere(in) ? CompareAt(fd.get(), 0, in.source) : Match::kUnread;
      if (m == Match::kUnread) {
        ++report->unsettled;
        return;  // not known now: tried again at the next turn
      }
      if ((m == Match::kPrefix || m == Match::kTorn) && F().Unlink(copy) != 0 && errno != ENOENT) {
        ++report->unsettled;
        return;
      }
    }
    if (own_folder) F().Rmdir(folder);
    recvfs::SyncFolder(turn.data_folder());
    if (!End(s, StoreEnd::kFailed)) return;
    // A version waits again; a work-folder file is stored again.
    if (in.version == 0 && !in.temp.empty() && SourceHere(in)) {
      StoreRequest req;
      req.source = in.source;
      req.destination = in.temp;
      req.mode = in.mode;
      StoreResult r = StoreFile(turn, req);
      if (r.outcome != StoreOutcome::kKept) ++report->redone;
    }
  }

  // Settles an interrupted append under the file's lock: found whole, cut
  // back to its old length, or found not to be there. No store appends to
  // a file while an append on it is open, so what follows the old length
  // and reads as its bytes or zeros is this store's; other bytes there are
  // another program's and stay. The file is known by its bytes before the
  // old length, not by its device and inode numbers.
  void Append(const JournalStore& s) {
    const StoreIntent& in = s.intent;
    {
      // Its folder gone (moved away, its drive pulled), or another at its
      // path: the file is with the folder it changed.
      OpenFolder dir;
      if (!Opened(s, FolderOf(in.destination), &dir)) return;
    }
    Fd fd(OpenRegular(in.destination, O_RDWR));
    if (!fd.ok()) {
      if (errno == ENOENT || errno == kNotRegular || errno == ENOTDIR) {
        // Gone, or no file stands there now (a FIFO, a folder), with
        // whatever of it reached the file (a reader may have it).
        PutBack(s, nullptr, true);
        return;
      }
      // Not known: it waits (and the file takes nothing meanwhile).
      Log(qk::strings::FormatPositional(kNotSettledText, {in.destination, std::to_string(errno)}));
      ++report->unsettled;
      return;
    }
    struct stat st;
    if (!LockWholeFile(fd.get(), in.destination)) {
      // A reader's lock (said once by the wait): settled at a later turn,
      // tried again soon.
      if (errno != EAGAIN)
        Log(qk::strings::FormatPositional(kNotSettledText,
                                          {in.destination, std::to_string(errno)}));
      if (errno == EAGAIN) ++report->locked;
      ++report->unsettled;
      return;
    }
    if (F().Fstat(fd.get(), &st) != 0) {
      Log(qk::strings::FormatPositional(kNotSettledText, {in.destination, std::to_string(errno)}));
      ++report->unsettled;
      return;
    }
    StoreIntent now;
    if (st.st_size < in.old_length) {
      // Shorter than before the append: another file, or cut by another
      // party, with whatever of this store reached it.
      PutBack(s, &fd, true);
      return;
    }
    if (!AppendIdentity(fd.get(), in.old_length, &now)) {
      Log(qk::strings::FormatPositional(kNotSettledText, {in.destination, std::to_string(errno)}));
      ++report->unsettled;
      return;
    }
    if (now.head_sum != in.head_sum) {
      // Another file: nothing of this store is in it; the one appended to
      // went, with whatever of it reached it.
      PutBack(s, &fd, true);
      return;
    }
    if (st.st_size == in.old_length) {
      PutBack(s, &fd);
      return;
    }
    const Match m = CompareAt(fd.get(), in.old_length, in.source);
    if (m == Match::kUnread) {
      Log(qk::strings::FormatPositional(kNotSettledText, {in.destination, std::to_string(errno)}));
      ++report->unsettled;
      return;
    }
    if (m == Match::kWhole) {
      // A kill cut it off before its bytes were synced: they last (and so
      // does the file's entry) before it is called stored; recorded before
      // the lock goes. They are written again first: a sync of them that
      // failed before the kill may have dropped them, and a later sync says
      // nothing of it.
      if (!WriteAgainAt(fd.get(), in.old_length, in.source) || F().Fsync(fd.get()) != 0) {
        Log(qk::strings::FormatPositional(kNotSettledText,
                                          {in.destination, std::to_string(errno)}));
        ++report->unsettled;
        return;
      }
      // Unconfirmed (its folder's sync failed): watched from now.
      const bool synced = recvfs::SyncFolder(FolderOf(in.destination));
      Complete(s, synced, !synced && PlaceNow(s, FolderOf(in.destination)));
      return;
    }
    if (m == Match::kPrefix || (m == Match::kTorn && ZerosMayBeTorn(s, fd.get()))) {
      // Cut short by a kill (its own bytes), or torn by a power cut or an
      // unmount (zeros where its data did not reach the disk): what it wrote
      // goes. Other bytes (zeros too, after a kill alone) are someone
      // else's and stay; the version is appended after them.
      if (F().Ftruncate(fd.get(), in.old_length) != 0 || F().Fsync(fd.get()) != 0) {
        Log(qk::strings::FormatPositional(kNotSettledText,
                                          {in.destination, std::to_string(errno)}));
        ++report->unsettled;
        return;
      }
      ++report->repaired;
      Log(qk::strings::FormatPositional(kRepairedText, {in.destination}));
    }
    PutBack(s, &fd);
  }

  // Waits for the folder of a store that cannot be opened: said once,
  // naming it. Whatever the store left there is settled once it can.
  void Wait(const std::string& folder, int error) {
    SayOnce("unopened " + folder,
            qk::strings::FormatPositional(kFolderUnopenedText, {folder, std::to_string(error)}));
    ++report->unsettled;
  }

  // Opens the folder store `s` changed. Its drive away: waited for, said
  // once (the drive comes back with what the store left on it). One that
  // cannot be opened: waited for, said once. Gone while its drive is here
  // (moved away or removed by someone, or its making undone by a crash), or
  // another folder at its path (another drive, or the folder made again):
  // what the store left is out of sight there for who knows how long, so
  // the store is put back (and its temp file removed once its folder shows
  // again). True when the folder is open and the store's own.
  bool Opened(const JournalStore& s, const std::string& folder, OpenFolder* dir) {
    // Its drive away: it waits for it (said once), with what the store left
    // there.
    if (!DriveReady(journal, &mounts, folder)) {
      ++report->unsettled;
      ++report->away;
      return false;
    }
    const bool opened = dir->Open(folder);
    if (!opened && dir->error != ENOENT && dir->error != ENOTDIR) {
      Wait(folder, dir->error);
      return false;
    }
    ForgetSaid("unopened " + folder);
    if (opened && dir->Same(s.intent)) return true;
    if (!s.intent.temp.empty() &&
        !journal.NoteOrphan(s.id, s.intent.temp, s.intent.folder_birth, s.intent.filesystem)) {
      ++report->unsettled;
      return false;
    }
    // It may have been put in place there: said, as a second copy may stand.
    PutBack(s, nullptr,
            s.unconfirmed || s.intent.kind == StoreKind::kAppend ||
                s.intent.kind == StoreKind::kReplace || !s.final_path.empty());
    return false;
  }

  // Watches the name of store `s`'s file for this owner from now: armed,
  // placed, then looked at (its bytes stand there, or those of a later
  // replacement of its group), and the placement found whole after the
  // look (no remount or loss of events came meanwhile). False when it is
  // not watched; said once when the folder cannot be watched.
  bool PlaceNow(const JournalStore& s, const std::string& folder) {
    for (int tries = 0; tries < 2; ++tries) {
      FolderWatch watch(journal.owner(), folder);
      if (!watch.armed()) return NotWatched(folder, watch.error());
      // (A watch that saw the file taken keeps what it saw.)
      if (!WatchToLook(watch, journal.root(), s.id, Leaf(PlacedPath(s)))) return false;
      if (StandsOrReplaced(state, s, nullptr) != true) break;
      if (ConfirmWatched(journal.owner(), journal.root(), s.id)) return true;
    }
    if (WatchedStore(journal.owner(), journal.root(), s.id) != WatchedFile::kDisplaced)
      ForgetWatchedStoreOf(journal.owner(), journal.root(), s.id);
    return false;
  }

  // The placement this owner made before a look that found the file there
  // counts from now, when it is whole still.
  bool StillWatched(const JournalStore& s) {
    return ConfirmWatched(journal.owner(), journal.root(), s.id);
  }

  // An interrupted new or replacing file renamed into place: its folder is
  // synced, then it is looked at on the mount synced. Complete: done, or
  // unconfirmed while the sync fails (and watched from before it was looked
  // at). Not there: put back once what took it lasts (the file stood, and
  // nothing tells who took it).
  void Renamed(const JournalStore& s) {
    const std::string folder = EntryFolder(s);
    FolderWatch early(journal.owner(), folder);
    const bool placed =
        early.armed() && WatchToLook(early, journal.root(), s.id, Leaf(PlacedPath(s)));
    OpenFolder dir;
    if (!Opened(s, folder, &dir)) {
      ForgetWatchedStoreOf(journal.owner(), journal.root(), s.id);
      return;
    }
    bool synced = dir.Sync(folder);
    const std::optional<bool> complete = StandsOrReplaced(state, s, &dir);
    if (!complete) {
      ForgetWatchedStoreOf(journal.owner(), journal.root(), s.id);
      ++report->unsettled;
      return;
    }
    if (*complete) {
      // Its own sync may have failed before it was cut off: its entry is
      // made again before a sync calls it stored.
      bool moved = false;
      if (synced) {
        switch (MakeEntryAgain(s, &dir)) {
          case Redone::kNone:
          case Redone::kDone:
            break;
          case Redone::kGone:
            Gone(s, dir, false);
            return;
          case Redone::kLeft:
            ++report->unsettled;
            return;
          case Redone::kUnsynced:
            synced = false;
            moved = true;
            break;
        }
      }
      const bool watched =
          !synced && ((placed && !moved && StillWatched(s)) || PlaceNow(s, folder));
      Complete(s, synced, watched);
      return;
    }
    ForgetWatchedStoreOf(journal.owner(), journal.root(), s.id);
    if (!synced) {
      ++report->unsettled;
      return;
    }
    Gone(s, dir, false);
  }

  void Open(const JournalStore& s) {
    const StoreIntent& in = s.intent;
    if (in.kind == StoreKind::kRescue) {
      Rescue(s);
      return;
    }
    if (!SourceHere(in)) {
      // The source went after the store was safe; a record of the end was
      // lost (a power cut).
      if (!End(s, StoreEnd::kStored)) return;
      ++report->completed;
      if (IsRegular(PlacedPath(s))) LogStored(in.destination, in.mode, in.existed);
      return;
    }
    if (in.kind == StoreKind::kAppend) {
      Append(s);
      return;
    }
    if (in.kind != StoreKind::kCreate && in.kind != StoreKind::kReplace) return;
    if (!BackFromAside(s)) return;
    // The folder is opened before the temp file is looked for, and synced
    // through that descriptor: a remount between fails the sync.
    const std::string folder = EntryFolder(s);
    OpenFolder dir;
    if (!Opened(s, folder, &dir)) return;
    // A temp file still there was never renamed: nothing of the store is
    // at its destination, whatever stands there (it may hold the same
    // bytes, another party's). Recorded first that no rename put its file
    // there (a later settle would take the temp file's absence for one),
    // and gone for good before the store is put back: a power cut must not
    // bring back a file no record names.
    const bool temp_there = !in.temp.empty() && IsRegular(in.temp);
    if (temp_there && !journal.NoteFinal(s.id, "", 0, 0)) {
      Log(qk::strings::FormatPositional(kNotSettledText,
                                        {journal.root() + "journal", std::to_string(errno)}));
      ++report->unsettled;
      return;
    }
    if (temp_there && F().Unlink(in.temp) != 0 && errno != ENOENT) {
      ++report->unsettled;
      return;
    }
    if (temp_there || s.unrenamed || (in.kind == StoreKind::kCreate && s.final_path.empty())) {
      // Never renamed; its temp file's going (now, or by an earlier
      // settle) lasts first.
      if (!dir.Sync(folder)) {
        ++report->unsettled;
        return;
      }
      PutBack(s);
      return;
    }
    // Once its final name is recorded, a temp file goes by its rename alone
    // (any other way records the store's end first).
    Renamed(s);
  }

  // An unconfirmed store: confirmed once its folder syncs and its file
  // stands. One whose file is gone was taken by another party when a watch
  // saw it (done), else a crash or an unmount may have undone it (done
  // again); its watcher, a process that lives, judges it.
  // `behind`: an earlier store of its file stays: this one is watched when
  // it can be, and nothing more.
  void Unconfirmed(const JournalStore& s, bool behind = false) {
    if (!BackFromAside(s)) return;
    // A temp file still there was never renamed after all (a crash or an
    // unmount undid the rename): it goes, whatever becomes of the store.
    const bool temp_back =
        !s.intent.temp.empty() && s.intent.kind != StoreKind::kRescue && IsRegular(s.intent.temp);
    if (temp_back && F().Unlink(s.intent.temp) != 0) {
      ++report->unsettled;
      return;
    }
    const std::string folder = EntryFolder(s);
    // Watched before it is looked at: a file found there that no owner that
    // lives watches is watched by this one from then on. (One a later
    // replacement of its group renamed over follows that one's file.)
    WatchedFile seen = WatchedFile::kNone;
    const bool unwatched = WatchOfStore(journal, s, &seen) == WatchOf::kNone;
    FolderWatch early(journal.owner(), folder);
    const bool placing =
        unwatched && early.armed() && WatchToLook(early, journal.root(), s.id, Leaf(PlacedPath(s)));
    // (A placement that saw the file taken keeps what it saw.)
    auto unplace = [&] {
      if (placing && WatchedStore(journal.owner(), journal.root(), s.id) != WatchedFile::kDisplaced)
        ForgetWatchedStoreOf(journal.owner(), journal.root(), s.id);
    };
    // (Asked again when it is needed: a remount or a loss of events may
    // have voided this owner's watch meanwhile.)
    auto watch_from_now = [&] {
      WatchedFile now = WatchedFile::kNone;
      if (WatchOfStore(journal, s, &now) != WatchOf::kNone) return false;
      return (placing && StandsOrReplaced(state, s, nullptr) == true && StillWatched(s)) ||
             PlaceNow(s, folder);
    };
    if (behind) {
      // An earlier store of its file stays: watched, and nothing more.
      if (watch_from_now()) {
        End(s, StoreEnd::kUnconfirmed, true);
      } else {
        unplace();
      }
      return;
    }
    OpenFolder dir;
    if (!Opened(s, folder, &dir)) {
      unplace();
      return;
    }
    if (!dir.Sync(folder)) {
      // Still unconfirmed: watched from now when it stands.
      if (watch_from_now()) {
        End(s, StoreEnd::kUnconfirmed, true);
        return;
      }
      // (A take seen is done once a sync makes it last.)
      unplace();
      return;
    }
    unplace();
    if (!SourceHere(s.intent)) {
      if (End(s, StoreEnd::kStored)) ++report->completed;
      return;
    }
    const std::optional<bool> stands = StandsOrReplaced(state, s, &dir);
    if (!stands) {
      ++report->unsettled;  // not known now: it waits
      return;
    }
    if (*stands) {
      // Its folder's sync failed before: what that sync covered may be gone
      // whatever this one says, so its entry is made again and synced; by
      // the owner whose watch follows it, if one lives (it would take the
      // moves for a reader's).
      WatchedFile now = WatchedFile::kNone;
      if (WatchOfStore(journal, s, &now) == WatchOf::kElsewhere) {
        ++report->unsettled;
        return;
      }
      switch (MakeEntryAgain(s, &dir)) {
        case Redone::kNone:
        case Redone::kDone:
          break;
        case Redone::kGone:
          Gone(s, dir, temp_back);
          return;
        case Redone::kLeft:
          ++report->unsettled;
          return;
        case Redone::kUnsynced:
          if (watch_from_now()) End(s, StoreEnd::kUnconfirmed, true);
          ++report->unsettled;
          return;
      }
      if (!journal.Confirm(s.id)) return;
      ended.insert(s.id);
      ForgetWatchedStore(journal.root(), s.id);
      RemoveSource(&journal, s.id, s.intent);
      return;
    }
    Gone(s, dir, temp_back);
  }

  // What a redo of a store's entry came to.
  enum class Redone {
    kNone,      // nothing to redo: an append, or a replacement its group replaced
    kDone,      // made again and synced
    kGone,      // its file left its name before it could be moved
    kLeft,      // its file waits at its temp name (the name was taken meanwhile,
                // or the move failed): the next settle stores it again
    kUnsynced,  // made again, and the sync failed again
  };
  // A file system that writes folders through the buffer cache (FAT,
  // exFAT, ext2) drops a folder's write that failed and says nothing of it
  // at the next sync: the entry a store made before a failed sync is made
  // again (its file moved to its temp name and back, watched by no one
  // meanwhile) and the folder synced through `dir`. Only a store whose own
  // file stands at its name (holding its bytes, or edited in place since)
  // has an entry to redo.
  Redone MakeEntryAgain(const JournalStore& s, const OpenFolder* dir) {
    const StoreIntent& in = s.intent;
    if ((in.kind != StoreKind::kCreate && in.kind != StoreKind::kReplace) || in.temp.empty() ||
        (Stands(s, dir) != true && !StillItsFile(s, dir)))
      return Redone::kNone;
    const std::string placed = PlacedPath(s);
    const std::string aside = AsideName(in);
    ForgetWatchedStore(journal.root(), s.id);
    if (F().Rename(placed, aside) != 0) return errno == ENOENT ? Redone::kGone : Redone::kLeft;
    // Back only where no file took the name meanwhile.
    if (F().RenameNoReplace(aside, placed) != 0) return Redone::kLeft;
    return dir->Sync(FolderOf(placed)) ? Redone::kDone : Redone::kUnsynced;
  }

  // A redo of store `s`'s entry that a kill (or a file put at its name)
  // cut off between its two moves left its file aside: back at its name
  // where that is free (the redo is made again after). Another file took
  // the name: one holding the store's bytes alone goes, and the store is
  // put back (it is stored again by its rule); one another party wrote to as well stays in
  // the folder under the first free numbered name, said in the log, and the
  // store is done. False when the store is not to be settled further now.
  bool BackFromAside(const JournalStore& s) {
    const std::string aside = AsideName(s.intent);
    if (s.intent.temp.empty() || !IsRegular(aside)) return true;
    const std::string placed = PlacedPath(s);
    if (F().RenameNoReplace(aside, placed) == 0) return true;
    if (HoldsWhole(aside, s.intent.source, nullptr) == true) {
      if (F().Unlink(aside) != 0 && errno != ENOENT) return NotNow();
      if (!recvfs::SyncFolder(FolderOf(aside))) return NotNow();
      PutBack(s);
      return false;
    }
    std::string folder, file;
    SplitDestination(placed, &folder, &file);
    for (int n = 1; n < 10000; ++n) {
      const std::string kept = NumberedName(folder, file, n);
      if (F().RenameNoReplace(aside, kept) != 0) {
        if (errno == EEXIST) continue;
        break;
      }
      if (!recvfs::SyncFolder(folder)) break;
      Log(qk::strings::FormatPositional(kKeptBesideText, {kept, placed}));
      if (End(s, StoreEnd::kStored)) {
        ++report->completed;
        RemoveSource(&journal, s.id, s.intent);
      }
      return false;
    }
    return NotNow();
  }

  bool NotNow() {
    ++report->unsettled;
    return false;
  }
};

bool ConfirmFolder(StoreTurn& turn, JournalState* state, const std::string& folder) {
  std::vector<uint64_t> here;
  for (const auto& [id, s] : state->stores)
    if (s.unconfirmed && EntryFolder(s) == folder) here.push_back(id);
  if (here.empty()) return true;
  RecvJournal& journal = *turn.journal();
  // Its drive away, they wait for it.
  if (!DriveReady(journal, &state->mounts, folder)) return false;
  OpenFolder dir;
  if (!dir.Open(folder) || !dir.Sync(folder)) return false;
  bool all = true, changed = false;
  // A store of a file is confirmed only after the earlier ones of the file
  // (replacements stored together: the earlier one is done because the
  // later one lasts, and must say so first).
  std::set<std::string> behind;
  for (uint64_t id : here) {
    const JournalStore& s = state->stores.at(id);
    // A new or replacing file's entry is made again before it is confirmed
    // (Settler::Redo): that is the settle's.
    if (behind.count(s.intent.destination) > 0 || s.intent.kind != StoreKind::kAppend) {
      behind.insert(s.intent.destination);
      all = false;
      continue;
    }
    behind.insert(s.intent.destination);
    // One whose file is gone is done only when a watch saw another party
    // take it; else the settle stores it again (a crash or a remount may
    // have undone it), never this sync.
    const std::optional<bool> stands =
        dir.Same(s.intent) ? StandsOrReplaced(*state, s, &dir) : std::nullopt;
    if (!stands ||
        (!*stands && JudgeMissing(journal, s, IsRegular(s.intent.temp), dir) != Missing::kTaken)) {
      all = false;
      continue;
    }
    changed = true;
    if (!journal.Confirm(s.id)) {
      all = false;
      break;
    }
    behind.erase(s.intent.destination);
    ForgetWatchedStore(journal.root(), s.id);
    RemoveSource(&journal, s.id, s.intent);
  }
  if (changed && !journal.State(state)) return false;
  return all;
}

}  // namespace

void SettleStores(StoreTurn& turn, SettleReport* report) {
  RecvJournal* journal = turn.journal();
  if (!journal) return;
  // What this process's watches saw so far is recorded before the journal
  // is read: a take seen is judged as one.
  DrainFolderWatches();
  JournalState state;
  if (!journal->State(&state)) return;
  // Watches of stores that ended meanwhile (here or in another process).
  std::set<uint64_t> unconfirmed;
  for (const auto& [id, s] : state.stores)
    if (s.unconfirmed) unconfirmed.insert(id);
  ForgetWatchedStoresBut(journal->root(), unconfirmed);
  // Temp files of stores put back while their folder was out of sight go
  // once it shows again.
  for (const auto& [id, o] : state.orphans) {
    OpenFolder dir;
    if (FindDrive(state.mounts, FolderOf(o.temp)).state == DriveState::kAway ||
        !dir.Open(FolderOf(o.temp)) || !dir.Same(o.folder_birth, o.filesystem))
      continue;
    if ((F().Unlink(o.temp) == 0 || errno == ENOENT) && dir.Sync(FolderOf(o.temp)))
      journal->OrphanGone(id);
  }
  Settler settler{turn, *journal, state, report, {}, {}, state.mounts};
  // The stores of one file are settled in order: one that stays (open, or
  // unconfirmed) holds the later ones of its file back.
  std::set<std::string> behind;
  for (const auto& [id, s] : state.stores) {
    if (s.done) {
      // Its source is still to go, unless a LeftSources of this process
      // removes it now.
      if (!Leaving(journal, id)) RemoveSource(journal, id, s.intent);
      continue;
    }
    const bool rescue = s.intent.kind == StoreKind::kRescue;
    if (!rescue && behind.count(s.intent.destination) > 0) {
      if (s.unconfirmed) settler.Unconfirmed(s, true);
      ++report->unsettled;
      continue;
    }
    if (s.unconfirmed) {
      settler.Unconfirmed(s);
    } else {
      settler.Open(s);
    }
    if (!rescue && settler.ended.count(id) == 0) behind.insert(s.intent.destination);
  }
  settler.Redo();
  // The spool files of versions done go for good.
  if (!journal->State(&state)) return;
  for (const auto& [id, v] : state.versions) {
    if (!v.done || v.store != 0) continue;
    StoreIntent spool;
    spool.version = id;
    spool.source = v.version.path;
    RemoveSource(journal, 0, spool);
  }
}

void ReleaseWorkFolder(RecvJournal& journal, const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(g_released_mu);
    g_released[&journal][folder] = journal.owner();
  }
  // Its last file may have gone meanwhile.
  DropReleased(&journal, folder);
}

void ClearReleasedWorkFolders(RecvJournal& journal) { DropReleased(&journal, ""); }

namespace testing {
void SetRescueClock(std::function<std::pair<std::time_t, uint32_t>()> clock) {
  std::lock_guard<std::mutex> lock(g_rescue_clock_mu);
  g_rescue_clock = std::move(clock);
}
}  // namespace testing

bool RescueLeftFile(StoreTurn& turn, const std::string& path, const std::string& name) {
  std::string rescued;
  return Rescue(turn, path, 0, name, "", 0, nullptr, &rescued);
}

}  // namespace tesseldesk
