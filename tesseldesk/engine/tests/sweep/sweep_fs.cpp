/*
 * Wraps the recvfs file calls so a test can number every call, fail chosen ones with a fitting
 * errno, and, after Snapshot has copied the real tree below the root into a model, log each change
 * inside the root as an Op on model inode ids. StatesAt turns the log into the distinct trees a
 * power cut before a given op could leave, counting operations no later sync covers as possibly
 * lost. Advance keeps a replayed tip, checkpoints and what each entry operation read, so Replayed
 * and Without rebuild states cheaply. Materialize rewrites the real root to match one state;
 * shared state sits under mu_.
 */
#include "tesseldesk/engine/tests/sweep/sweep_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

namespace tesseldesk::testing {

// ------------------------------------------------------------------ model

// A tree of inodes: folders map names to inode ids. File contents are
// shared between copies of a model and copied only when one of them writes.
struct SweepFs::Node {
  // Whether the inode is a folder; Apply only ever adds entries to a folder, and Export gives
  // contents only to files.
  bool folder = false;
  // Permission bits only: every writer of this field masks with 07777, so file-type bits never
  // reach the model.
  mode_t mode = 0;
  std::shared_ptr<const std::string> data;  // null: empty
  // Names to inode ids; std::map keeps names sorted, so Export walks equal trees in the same order
  // and two equal trees compare equal element by element.
  std::map<std::string, uint64_t> entries;
};

struct SweepFs::Model {
  using Node = SweepFs::Node;
  // Keyed by the ids NewId and Snapshot hand out; an inode that lost all its names stays here, but
  // Export never reaches it.
  std::unordered_map<uint64_t, Node> nodes;
};

// One recorded change, expressed on model ids rather than real paths, so it can be replayed onto
// any copy of the model, left out, or, for a write, torn.
struct SweepFs::Op {
  enum class Kind {
    kCreate,  // a new entry `name` in `dir` for inode `node` (a file, or a folder)
    kWrite,
    kTruncate,
    kChmod,
    kRename,
    kRenameNoReplace,
    kLink,
    kUnlink,
    kRmdir,
    kMoveOut,  // the entry left the root (renamed to a place outside it)
    kFileSync,
    kFolderSync,
  };
  explicit Op(Kind k) : kind(k) {}
  Kind kind;
  uint64_t call = 0;  // the counted call that made it
  // Data and sync operations: their inode; entry operations: the inode the
  // entry names (kCreate: the one entered).
  uint64_t node = 0;
  uint64_t node2 = 0;  // rename: the inode it replaced, if any
  uint64_t dir = 0;    // entry operations: the folder (for a rename, the source)
  std::string name;
  uint64_t dir2 = 0;  // rename, link: the destination
  std::string name2;
  uint64_t offset = 0;                       // write: where; truncate: the new length
  std::shared_ptr<const std::string> bytes;  // write; kCreate: the contents (null: empty)
  mode_t mode = 0;                           // kCreate, kChmod
  bool folder = false;                       // kCreate, renames: the inode is a folder
  bool durable = false;                      // taken in from outside the seam: never dropped
  std::string what;                          // "write data/x [0,+5)"
};

// What Advance saw, for one logged entry operation, of the inodes it reads; Without uses it to
// replay that operation alone against the rest of the tree.
struct SweepFs::Before {
  // Each inode an entry operation reads, as it was just before it in the
  // replay of the whole log (without contents; nullopt: not there).
  std::vector<std::pair<uint64_t, std::optional<Model::Node>>> nodes;

  // Linear search, since an operation reads at most three inodes; an id that was not recorded
  // reads as "not there" through a shared static empty value.
  const std::optional<Model::Node>& Of(uint64_t id) const {
    for (const auto& [k, n] : nodes)
      if (k == id) return n;
    static const std::optional<Model::Node> none;
    return none;
  }
};

namespace {

using Model = SweepFs::Model;
using Op = SweepFs::Op;
using OpKind = SweepFs::Op::Kind;

// Advance saves a copy of the replayed tree after every 32 operations, and Replayed starts from
// the nearest one: for position 70 it copies the checkpoint taken after 64 operations and applies
// operations 64 to 69.
constexpr std::size_t kCheckpointEvery = 32;

// ------------------------------------------------------------------ paths

// `path` made absolute (against the working folder) with ".", ".." and
// repeated slashes resolved by name; symbolic links are not looked at.
std::string Normalize(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    // Example: with working folder "/w", "a/./b/../c" becomes "/w/a/c". If getcwd fails, the path
    // stays relative and is resolved as though it started at "/".
    if (::getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + path;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." at the top is dropped, so "/../x" gives "/x".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// A relative root, or one that resolves to "/", yields "", which leaves recording off: Relative
// then answers nothing and Snapshot fails with EINVAL.
std::string RootOf(std::string root) {
  if (root.empty() || root[0] != '/') return "";
  root = Normalize(root);
  return root == "/" ? "" : root;
}

std::string Join(const std::string& folder, const std::string& name) {
  // An empty folder stands for the root in relative paths, so Join("", "a") is "a" and Join("a",
  // "b") is "a/b".
  return folder.empty() ? name : folder + "/" + name;
}

std::string Mode(mode_t mode) {
  char buf[16];
  // Four octal digits with the file-type bits masked off: a regular file with st_mode 0100644
  // gives "0644".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Spells out open flags for call descriptions: O_WRONLY|O_CREAT|O_TRUNC gives
// "O_WRONLY|O_CREAT|O_TRUNC". Any access mode other than read-only or write-only is shown as
// O_RDWR.
std::string OpenFlags(int flags) {
  std::string out;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      out = "O_RDONLY";
      break;
    case O_WRONLY:
      out = "O_WRONLY";
      break;
    default:
      out = "O_RDWR";
      break;
  }
  const std::pair<int, const char*> named[] = {
      {O_CREAT, "O_CREAT"},   {O_EXCL, "O_EXCL"},           {O_TRUNC, "O_TRUNC"},
      {O_APPEND, "O_APPEND"}, {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"}};
  for (const auto& [flag, name] : named)
    if (flags & flag) out += std::string("|") + name;
  return out;
}

// The errno a failed call meets.
int FailureErrno(FsCall kind, int flags) {
  // Calls that may allocate space fail with ENOSPC, including an open only when O_CREAT could make
  // a file; flock fails with ENOLCK, and every other call with EIO.
  switch (kind) {
    case FsCall::kWrite:
    case FsCall::kRename:
    case FsCall::kRenameNoReplace:
    case FsCall::kLink:
    case FsCall::kMkdir:
    case FsCall::kMkdtemp:
      return ENOSPC;
    case FsCall::kOpen:
      return (flags & O_CREAT) ? ENOSPC : EIO;
    case FsCall::kFlock:
      return ENOLCK;
    default:
      return EIO;
  }
}

// Reads the whole file into `out`, retrying on EINTR. It returns true once end of file is reached,
// or false with the failing errno restored after close. O_NOFOLLOW makes a symbolic link at `path`
// fail rather than be read through.
bool ReadWhole(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out->clear();
  char buf[1 << 14];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return r == 0;
    }
    out->append(buf, static_cast<std::size_t>(r));
  }
}

// The names in `folder`, sorted; false with errno.
bool Names(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  // errno is cleared before each readdir because a null return means both the end of the folder
  // and an error; only a nonzero errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  errno = e;
  if (e != 0) return false;
  // Sorted, so walks over the real tree meet names in the same order as the model's std::map.
  std::sort(names->begin(), names->end());
  return true;
}

// ----------------------------------------------------------------- replay

std::string& Mutable(std::shared_ptr<const std::string>& data) {
  // Shared with another model, a state or the log: copy before writing.
  if (!data || data.use_count() != 1)
    data = std::make_shared<std::string>(data ? *data : std::string());
  // Made non-const by make_shared above (or by an earlier call).
  return const_cast<std::string&>(*data);
}

// Data operations change one inode's contents or mode and nothing else; syncs change nothing in
// the model.
bool IsDataOp(OpKind k) {
  return k == OpKind::kWrite || k == OpKind::kTruncate || k == OpKind::kChmod;
}
bool IsSync(OpKind k) { return k == OpKind::kFileSync || k == OpKind::kFolderSync; }
// Everything else names entries in folders, kCreate and kMoveOut included.
bool IsEntryOp(OpKind k) { return !IsDataOp(k) && !IsSync(k); }

// The inodes whose state an entry operation reads: its folders, the inode a
// create enters, the one a rename replaces (a folder must be empty). What
// kind an inode is never changes, so reading only that does not count. And
// those it changes: its folders, and the inode a create makes. 0s are left
// out by the callers.
std::vector<uint64_t> EntryReads(const Op& op) {
  switch (op.kind) {
    case OpKind::kCreate:
      // A create reads its inode too: a second name for a file already in the model must know that
      // inode is not a folder.
      return {op.dir, op.node};
    case OpKind::kRename:
    case OpKind::kRenameNoReplace:
      // node2, the inode being replaced, is read because a non-empty folder, or an inode of the
      // other kind, blocks the rename.
      return {op.dir, op.dir2, op.node2};
    case OpKind::kLink:
      // A link reads its source folder to find the name and its destination to see that the name
      // is free.
      return {op.dir, op.dir2};
    default:
      return {op.dir};
  }
}
// What each entry operation changes. For every kind this is a subset of EntryReads, so the Before
// that Advance records also holds each inode written.
std::vector<uint64_t> EntryWrites(const Op& op) {
  switch (op.kind) {
    case OpKind::kCreate:
      return {op.dir, op.node};
    case OpKind::kRename:
    case OpKind::kRenameNoReplace:
      // A rename changes the entries of both folders, never the moving inode itself.
      return {op.dir, op.dir2};
    case OpKind::kLink:
      // A link leaves its source entry untouched and adds only to the destination.
      return {op.dir2};
    default:
      return {op.dir};
  }
}

// What a data operation does to an inode's contents and mode.
void ApplyData(const Op& op, bool folder, mode_t* mode, std::shared_ptr<const std::string>* data) {
  switch (op.kind) {
    case OpKind::kWrite: {
      // A write recorded against a folder inode changes nothing.
      if (folder) return;
      std::string& s = Mutable(*data);
      // Example: 5 bytes at offset 10 into a 4-byte file grow it to 15 bytes, with zeros at 4 to
      // 9, before the bytes are copied.
      const std::size_t end = op.offset + op.bytes->size();
      if (s.size() < end) s.resize(end, '\0');
      std::memcpy(s.data() + op.offset, op.bytes->data(), op.bytes->size());
      return;
    }
    case OpKind::kTruncate:
      // A truncate to the current length skips Mutable, so contents shared with checkpoints or
      // other models are not copied for nothing.
      if (!folder && (*data ? (*data)->size() : 0) != op.offset)
        Mutable(*data).resize(op.offset, '\0');
      return;
    case OpKind::kChmod:
      *mode = op.mode;
      return;
    default:
      return;
  }
}

Model::Node* Find(Model& m, uint64_t id) {
  auto it = m.nodes.find(id);
  return it == m.nodes.end() ? nullptr : &it->second;
}

// Whether folder `inner` is `outer` or lies below it.
bool Within(const Model& m, uint64_t outer, uint64_t inner) {
  if (outer == inner) return true;
  auto it = m.nodes.find(outer);
  if (it == m.nodes.end() || !it->second.folder) return false;
  for (const auto& [name, id] : it->second.entries)
    if (Within(m, id, inner)) return true;
  return false;
}

// Applies `op`; one that no longer fits the tree (its source gone, its
// folder missing, its name taken) is skipped.
void Apply(Model& m, const Op& op) {
  switch (op.kind) {
    case OpKind::kCreate: {
      Model::Node* dir = Find(m, op.dir);
      // A create is skipped when its folder is gone, is not a folder, or already has the name, so
      // replays that leave out earlier operations stay consistent.
      if (dir == nullptr || !dir->folder || dir->entries.count(op.name)) return;
      // An inode already in the model means another name of a file met while taking in a folder;
      // only its entry is added.
      if (Model::Node* known = Find(m, op.node)) {
        if (known->folder) return;  // a folder has one name
      } else {
        Model::Node n;
        n.folder = op.folder;
        n.mode = op.mode;
        n.data = op.bytes;
        m.nodes.emplace(op.node, std::move(n));  // references stay valid
      }
      dir->entries.emplace(op.name, op.node);
      return;
    }
    case OpKind::kWrite:
    case OpKind::kTruncate:
    case OpKind::kChmod:
      if (Model::Node* f = Find(m, op.node)) ApplyData(op, f->folder, &f->mode, &f->data);
      return;
    case OpKind::kRename:
    case OpKind::kRenameNoReplace: {
      Model::Node* from = Find(m, op.dir);
      Model::Node* to = Find(m, op.dir2);
      // Both folders must exist and be folders; either may be missing in a replay that left out
      // the operation creating it.
      if (from == nullptr || to == nullptr || !from->folder || !to->folder) return;
      auto it = from->entries.find(op.name);
      if (it == from->entries.end()) return;
      const uint64_t id = it->second;
      const Model::Node* moving = Find(m, id);
      auto old = to->entries.find(op.name2);
      if (old != to->entries.end()) {
        // A no-replace rename never overwrites. Renaming one name of an inode onto another name of
        // the same inode changes nothing, as rename does.
        if (op.kind == OpKind::kRenameNoReplace || old->second == id) return;
        const Model::Node* gone = Find(m, old->second);
        // A file may not replace a folder, nor a folder a file; when either inode is unknown, the
        // check is passed over.
        if (gone && moving && gone->folder != moving->folder) return;
        if (gone && gone->folder && !gone->entries.empty()) return;
      }
      // A folder moved into itself or below itself would cut a cycle off from the tree.
      if (moving && moving->folder && Within(m, id, op.dir2)) return;
      // The new entry is made before the old one is erased. When the folders are one, the names
      // differ here, since a same-name rename returned above, so the erase never removes the new
      // entry. The replaced inode stays unnamed in `nodes`.
      to->entries[op.name2] = id;
      from->entries.erase(op.name);
      return;
    }
    case OpKind::kLink: {
      Model::Node* from = Find(m, op.dir);
      Model::Node* to = Find(m, op.dir2);
      if (from == nullptr || to == nullptr || !from->folder || !to->folder) return;
      auto it = from->entries.find(op.name);
      // A link needs its source name and a free target name; folders are never linked.
      if (it == from->entries.end() || to->entries.count(op.name2)) return;
      const Model::Node* f = Find(m, it->second);
      if (f && f->folder) return;
      to->entries.emplace(op.name2, it->second);
      return;
    }
    case OpKind::kUnlink:
    case OpKind::kRmdir:
    case OpKind::kMoveOut: {
      Model::Node* dir = Find(m, op.dir);
      if (dir == nullptr || !dir->folder) return;
      auto it = dir->entries.find(op.name);
      if (it == dir->entries.end()) return;
      const Model::Node* n = Find(m, it->second);
      const bool folder = n && n->folder;
      // Unlink refuses a folder, just as rmdir refuses a file; kMoveOut removes an entry of either
      // kind, since the entry only left the root.
      if (op.kind == OpKind::kUnlink && folder) return;
      // A removed folder goes with whatever this replay left in it: on disk
      // those would be orphans.
      if (op.kind == OpKind::kRmdir && !folder) return;
      // Only the entry goes; the inode stays in `nodes`, where Export cannot reach it.
      dir->entries.erase(it);
      return;
    }
    // Syncs leave the tree as it is; they matter only when StatesAt decides what is optional.
    case OpKind::kFileSync:
    case OpKind::kFolderSync:
      return;
  }
}

// The folder whose sync makes an entry operation durable.
uint64_t EntryFolder(const Op& op) {
  // For a rename or link this is the destination folder: renaming a/x to b/y counts as durable
  // once b is synced, whatever happens to a.
  switch (op.kind) {
    case OpKind::kRename:
    case OpKind::kRenameNoReplace:
    case OpKind::kLink:
      return op.dir2;
    default:
      return op.dir;
  }
}

// ----------------------------------------------------------------- states

const std::shared_ptr<const std::string>& EmptyData() {
  // One shared empty string, created once and never deleted, so every empty file in an exported
  // state carries non-null contents.
  static const auto* empty =
      new std::shared_ptr<const std::string>(std::make_shared<std::string>());
  return *empty;
}

// Inodes that stand in for a model's own in one state; null: not there.
using Overrides = std::unordered_map<uint64_t, std::shared_ptr<const Model::Node>>;

// The tree below `root`, parents first; hard links share an inode number,
// numbered by first appearance so equal trees give equal lists.
std::vector<CrashNode> Export(const Model& m, uint64_t root, const Overrides* over = nullptr) {
  // An override wins over the model, and an override holding null hides the inode, so entries
  // naming it are skipped.
  auto get = [&](uint64_t id) -> const Model::Node* {
    if (over != nullptr)
      if (auto o = over->find(id); o != over->end()) return o->second.get();
    auto it = m.nodes.find(id);
    return it == m.nodes.end() ? nullptr : &it->second;
  };
  std::vector<CrashNode> out;
  std::unordered_map<uint64_t, uint64_t> numbers;
  auto walk = [&](auto&& self, uint64_t folder, const std::string& path) -> void {
    const Model::Node* f = get(folder);
    if (f == nullptr) return;
    for (const auto& [name, id] : f->entries) {
      const Model::Node* n = get(id);
      if (n == nullptr) continue;
      // The first meeting of a model id numbers it with the count so far plus one; later names of
      // the same file reuse that number. Example: a root holding "a" and "b", both naming model
      // inode 7, exports two nodes with inode 1.
      const bool first = numbers.emplace(id, numbers.size() + 1).second;
      if (n->folder && !first) continue;  // never twice (no cycles)
      CrashNode c;
      c.path = Join(path, name);
      c.folder = n->folder;
      c.mode = n->mode;
      c.inode = numbers[id];
      // The model id is kept too, and SameTree compares it, so trees alike in shape but built from
      // different inodes stay distinct states.
      c.id = id;
      if (!c.folder) c.data = n->data ? n->data : EmptyData();
      out.push_back(c);
      if (c.folder) self(self, id, c.path);  // c, not out.back(): out grows
    }
  };
  walk(walk, root, "");
  return out;
}

// Equal contents (null is empty).
bool SameData(const std::shared_ptr<const std::string>& a,
              const std::shared_ptr<const std::string>& b) {
  // The same pointer, including both null, means equal. Otherwise null counts as empty, and
  // strings are compared only when their lengths agree.
  if (a == b) return true;
  const std::size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  return na == nb && (na == 0 || *a == *b);
}

// Export emits nodes in a fixed order for a given tree, so comparing position by position is
// enough.
bool SameTree(const std::vector<CrashNode>& a, const std::vector<CrashNode>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const CrashNode& x = a[i];
    const CrashNode& y = b[i];
    if (x.path != y.path || x.folder != y.folder || x.mode != y.mode || x.inode != y.inode ||
        x.id != y.id)
      return false;
    if (!SameData(x.data, y.data)) return false;
  }
  return true;
}

// Write `op` torn by a power cut: the file's new length reached the disk
// but only the first half of the bytes did; where it lengthened the file
// the rest reads zeros, where it overwrote, the old bytes stay.
void ApplyTorn(const Op& op, std::shared_ptr<const std::string>* data) {
  // Example: writing "XYZW" at offset 2 of "abcdefgh" gives "abXYefgh"; writing it at offset 4 of
  // "abcd" gives "abcdXY" followed by two zero bytes.
  std::string& s = Mutable(*data);
  const std::size_t end = op.offset + op.bytes->size();
  if (s.size() < end) s.resize(end, '\0');
  // Odd sizes round down, so a one-byte write tears to nothing but still sets the new length.
  std::memcpy(s.data() + op.offset, op.bytes->data(), op.bytes->size() / 2);
}

// The mode and contents of inode `x` after its data operations before `end`
// (`ops`: its creates and data operations) but the skipped ones, into `n`;
// the write at `torn` (if any) torn.
template <typename Skipped>
void Refold(const Model& base, const std::vector<Op>& log, const std::vector<uint32_t>& ops,
            uint64_t x, std::size_t end, const Skipped& skipped, Model::Node* n,
            std::size_t torn = SIZE_MAX) {
  // The inode starts from its snapshot value if Snapshot saw it, else from its first create;
  // before either, data operations have nothing to act on.
  bool made = false;
  if (auto b = base.nodes.find(x); b != base.nodes.end()) {
    n->mode = b->second.mode;
    n->data = b->second.data;
    made = true;
  }
  // `ops` holds log indexes in ascending order, as Log appends them, so the first index at or past
  // `end` ends the fold.
  for (uint32_t i : ops) {
    if (i >= end) break;
    const Op& op = log[i];
    // Later creates are further names of the same file and leave its contents alone.
    if (op.kind == OpKind::kCreate) {
      if (!made) {
        n->mode = op.mode;
        n->data = op.bytes;
        made = true;
      }
    } else if (made && i == torn && !n->folder) {
      ApplyTorn(op, &n->data);
    } else if (made && !skipped(i)) {
      ApplyData(op, n->folder, &n->mode, &n->data);
    }
  }
}

// For example "op 3 (call #12) write data/x [0,+5)".
std::string OpLabel(const std::vector<Op>& log, std::size_t i) {
  return "op " + std::to_string(i) + " (call #" + std::to_string(log[i].call) + ") " + log[i].what;
}

}  // namespace

// ------------------------------------------------------------ crash state

const CrashNode* CrashState::Find(std::string_view path) const {
  // The first node with exactly this path, by linear search; paths are relative to the root, with
  // no leading slash.
  for (const CrashNode& n : nodes)
    if (n.path == path) return &n;
  return nullptr;
}

std::optional<std::string> CrashState::Read(std::string_view path) const {
  const CrashNode* n = Find(path);
  // A folder has no contents to read; an empty file reads as an empty string even when its data is
  // null.
  if (n == nullptr || n->folder) return std::nullopt;
  return n->data ? *n->data : std::string();
}

// Names each counted call kind in descriptions; "?" is only for a value outside the listed kinds.
const char* CallName(FsCall kind) {
  switch (kind) {
    case FsCall::kOpen:
      return "open";
    case FsCall::kRead:
      return "read";
    case FsCall::kPread:
      return "pread";
    case FsCall::kWrite:
      return "write";
    case FsCall::kFsync:
      return "fsync";
    case FsCall::kFdatasync:
      return "fdatasync";
    case FsCall::kFtruncate:
      return "ftruncate";
    case FsCall::kFchmod:
      return "fchmod";
    case FsCall::kFlock:
      return "flock";
    case FsCall::kRename:
      return "rename";
    case FsCall::kRenameNoReplace:
      return "rename-no-replace";
    case FsCall::kLink:
      return "link";
    case FsCall::kUnlink:
      return "unlink";
    case FsCall::kMkdir:
      return "mkdir";
    case FsCall::kRmdir:
      return "rmdir";
    case FsCall::kMkdtemp:
      return "mkdtemp";
    case FsCall::kListDir:
      return "listdir";
    case FsCall::kLseek:
      return "lseek";
  }
  return "?";
}

// ---------------------------------------------------------------- SweepFs

SweepFs::SweepFs(std::string root) : root_(RootOf(std::move(root))) {}
SweepFs::~SweepFs() = default;

// The count since construction or the last ResetCalls, which is also the number of the latest
// call.
uint64_t SweepFs::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Numbers run from 1, as Begin assigns them, so call k is described_[k - 1].
std::string SweepFs::Describe(uint64_t k) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (k == 0 || k > described_.size()) return "#" + std::to_string(k) + ": no such call";
  return described_[k - 1];
}

// Scheduled failures, the script and the recorded log all stay in place, so FailAt numbers given
// after a reset count from the first call made after it.
void SweepFs::ResetCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_ = 0;
  described_.clear();
  failed_any_ = false;
}

// A k of 0 disables scheduled failure. Example: FailAt(5, false) fails only call 5; FailAt(5,
// true) fails call 5 and every call after it until Lift.
void SweepFs::FailAt(uint64_t k, bool onwards) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_at_ = k;
  fail_onwards_ = onwards;
}

// Held through a shared pointer so Begin can run the script without mu_ while SetScript replaces
// it. A nonzero return is the errno to fail with, and an empty function clears the script.
void SweepFs::SetScript(std::function<int(const CallInfo&)> f) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = f ? std::make_shared<const std::function<int(const CallInfo&)>>(std::move(f)) : nullptr;
}

// Undoes FailAt and SetScript; failed_any stays set until ResetCalls.
void SweepFs::Lift() {
  std::lock_guard<std::mutex> lock(mu_);
  fail_at_ = 0;
  fail_onwards_ = false;
  script_ = nullptr;
}

bool SweepFs::failed_any() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_any_;
}

// With this on, a write that is made to fail first writes half its bytes for real; see Write.
void SweepFs::set_partial_writes(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  partial_writes_ = on;
}

// Each call makes MountTag report a different tag, as though the file system had been mounted
// again.
void SweepFs::Remounted() {
  std::lock_guard<std::mutex> lock(mu_);
  ++remounts_;
}

std::string SweepFs::MountTag(int fd) {
  std::string tag = recvfs::Fs::MountTag(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Example: a base tag "t" after two remounts reads "t.2"; an empty tag stays empty.
  if (!tag.empty() && remounts_ > 0) tag += "." + std::to_string(remounts_);
  return tag;
}

// Makes StatesAt build every state by plain replay instead of through Without and Refold.
void SweepFs::set_plain_replay(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  plain_replay_ = on;
}

// When off, fsync and fdatasync never reach the real file system, yet they are still logged, so
// crash states treat them as done.
void SweepFs::set_real_sync(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  real_sync_ = on;
}

// The caller holds mu_; a descriptor not opened through Open is described as "fd N".
std::string SweepFs::FdPath(int fd) const {
  auto it = fds_.find(fd);
  return it != fds_.end() ? it->second.path : "fd " + std::to_string(fd);
}

// Counts the call and decides under mu_ whether it fails; a scheduled failure wins, and the script
// is then not run.
SweepFs::Begun SweepFs::Begin(FsCall kind, const std::string& path, const std::string& to,
                              int flags, std::size_t bytes) {
  CallInfo info{kind, path, to, flags, 0};
  std::shared_ptr<const std::function<int(const CallInfo&)>> script;
  int e = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    info.number = ++calls_;
    std::string d = "#" + std::to_string(info.number) + " " + CallName(kind) + " " + path;
    if (!to.empty()) d += " -> " + to;
    if (kind == FsCall::kOpen) d += " (" + OpenFlags(flags) + ")";
    if (kind == FsCall::kWrite || kind == FsCall::kRead || kind == FsCall::kPread)
      d += " (" + std::to_string(bytes) + " bytes)";
    described_.push_back(std::move(d));
    if (fail_at_ != 0 && (info.number == fail_at_ || (fail_onwards_ && info.number > fail_at_)))
      e = FailureErrno(kind, flags);
    script = script_;
  }
  // The script runs without mu_ held, on a copy of the pointer taken under it.
  if (e == 0 && script) e = (*script)(info);
  if (e != 0) {
    std::lock_guard<std::mutex> lock(mu_);
    failed_any_ = true;
    // The description of a failed call gets " [failed: " and the strerror text appended.
    described_[info.number - 1] += std::string(" [failed: ") + std::strerror(e) + "]";
  }
  return {e, info.number};
}

// The path is read under mu_, and the lock is released before Begin, which takes it again.
SweepFs::Begun SweepFs::BeginFd(FsCall kind, int fd, std::size_t bytes) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    path = FdPath(fd);
  }
  return Begin(kind, path, "", 0, bytes);
}

// Maps a path to one relative to the root: the root itself gives "", a path below it gives the
// rest after the slash, and anything else gives nullopt. Example with root "/r": "/r/a/../b" gives
// "b", while "/rx/b" gives nullopt because the character after the prefix must be '/'.
std::optional<std::string> SweepFs::Relative(const std::string& path) const {
  if (root_.empty()) return std::nullopt;
  const std::string n = Normalize(path);
  if (n == root_) return std::string();
  if (n.size() > root_.size() && n.compare(0, root_.size(), root_) == 0 && n[root_.size()] == '/')
    return n.substr(root_.size() + 1);
  return std::nullopt;
}

void SweepFs::Log(Op op) {
  // call_ is set by the calling seam method under mu_ just before, tying the op to the counted
  // call that made it.
  op.call = call_;
  const auto i = static_cast<uint32_t>(log_.size());
  // node_ops_ lists each inode's creates and data operations, which Refold folds again.
  if (IsDataOp(op.kind) || op.kind == OpKind::kCreate) node_ops_[op.node].push_back(i);
  if (op.kind == OpKind::kCreate && op.folder) folders_.insert(op.node);
  if (IsEntryOp(op.kind)) {
    for (uint64_t k : EntryReads(op)) {
      std::vector<uint32_t>& v = entry_readers_[k];
      // Reads of inode 0, and a second read of one inode by the same op, are left out: a rename
      // within folder 5 reads {5, 5, 0} and adds its index to entry_readers_[5] once.
      if (k != 0 && (v.empty() || v.back() != i)) v.push_back(i);
    }
    // Folder renames are listed because moving a folder changes what every path below it names,
    // which Without does not follow.
    if ((op.kind == OpKind::kRename || op.kind == OpKind::kRenameNoReplace) && op.folder)
      folder_moves_.push_back(i);
  }
  log_.push_back(std::move(op));
}

// A fresh model id for a real inode, recorded both ways: ids_ maps real to model for lookups, and
// real_of_ maps back for RealId.
uint64_t SweepFs::NewId(const struct stat& st) {
  const uint64_t id = next_id_++;
  ids_[DevIno{st.st_dev, st.st_ino}] = id;
  real_of_[id] = DevIno{st.st_dev, st.st_ino};
  return id;
}

// Drops the real-to-model mapping once an inode has lost its last name, so a real inode number met
// later gets a new id. `st` is taken before the removal, so a file with more than one link then
// still has another name.
void SweepFs::Forget(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return;
  const DevIno key{st.st_dev, st.st_ino};
  for (const auto& [fd, f] : fds_)
    if (f.id == key) return;  // still written through a descriptor
  // real_of_ keeps the id, so RealId still answers for it.
  ids_.erase(key);
}

// Logs kCreate for an entry found on disk but not in the model, with its contents as they are now,
// and walks a folder's entries the same way. `seen` makes a file met twice in one walk a second
// name of one inode. Returns 0 for other file types or when the entry cannot be read.
uint64_t SweepFs::TakeIn(uint64_t dir, const std::string& name, const std::string& abs,
                         bool durable, std::unordered_map<DevIno, uint64_t, DevInoHash>* seen) {
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  const DevIno key{st.st_dev, st.st_ino};
  Op op{OpKind::kCreate};
  op.dir = dir;
  op.name = name;
  op.mode = st.st_mode & 07777;
  op.folder = S_ISDIR(st.st_mode);
  op.durable = durable;
  op.what = "take in " + Relative(abs).value_or(abs);
  if (auto it = seen->find(key); it != seen->end()) {
    op.node = it->second;  // a second name of a file met in this walk
    Log(std::move(op));
    return it->second;
  }
  op.node = NewId(st);
  seen->emplace(key, op.node);
  if (!op.folder) {
    std::string data;
    if (!ReadWhole(abs, &data)) return 0;
    // Empty contents stay null, which the model reads as empty.
    if (!data.empty()) op.bytes = std::make_shared<std::string>(std::move(data));
  }
  const uint64_t id = op.node;
  const bool folder = op.folder;
  Log(std::move(op));
  if (folder) {
    std::vector<std::string> names;
    if (Names(abs, &names))
      for (const std::string& child : names) TakeIn(id, child, abs + "/" + child, true, seen);
  }
  return id;
}

// The model id for a path inside the root, taking in an unknown entry and, through Entry, any
// unknown folders above it; 0 outside the root or when the path is gone.
uint64_t SweepFs::Known(const std::string& path) {
  const std::optional<std::string> rel = Relative(path);
  if (!rel) return 0;
  const std::string abs = Join(root_, *rel);
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return 0;
  if (auto it = ids_.find(DevIno{st.st_dev, st.st_ino}); it != ids_.end()) return it->second;
  if (rel->empty()) return 0;  // the root itself was replaced: nothing to hang it on
  uint64_t dir = 0;
  std::string name;
  // Entry resolves the parent through Known, so unknown folders are taken in from the top down.
  if (!Entry(abs, &dir, &name)) return 0;
  // Taking in an unknown folder above took this in too.
  if (auto it = ids_.find(DevIno{st.st_dev, st.st_ino}); it != ids_.end()) return it->second;
  std::unordered_map<DevIno, uint64_t, DevInoHash> seen;
  return TakeIn(dir, name, abs, true, &seen);
}

// The model id of an open descriptor's inode, found by real device and inode number.
uint64_t SweepFs::KnownFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  const DevIno key{st.st_dev, st.st_ino};
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  // Made outside the seam: taken in through its path if that still names it.
  auto f = fds_.find(fd);
  struct stat now;
  // The recorded path must still name the same inode; otherwise the descriptor's file is not
  // reachable by that name and stays unknown.
  if (f == fds_.end() || ::lstat(f->second.path.c_str(), &now) != 0 ||
      DevIno{now.st_dev, now.st_ino} != key)
    return 0;
  return Known(f->second.path);
}

// Splits a path inside the root into its folder's model id and its last name. Fails for the root
// itself, for paths outside it, or when the folder cannot be known. Example with root "/r":
// "/r/a/b" gives name "b" and the id of "/r/a".
bool SweepFs::Entry(const std::string& path, uint64_t* dir, std::string* name) {
  const std::optional<std::string> rel = Relative(path);
  if (!rel || rel->empty()) return false;
  const std::size_t slash = rel->rfind('/');
  *name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
  const std::string parent =
      slash == std::string::npos ? root_ : Join(root_, rel->substr(0, slash));
  *dir = Known(parent);
  return *dir != 0;
}

// A relative name for descriptions, or the path as given when it lies outside the root.
std::string SweepFs::RelName(const std::string& path) const {
  return Relative(path).value_or(path);
}

// ---------------------------------------------------------------- the seam

int SweepFs::Open(const std::string& path, int flags, mode_t mode) {
  // Begin runs before mu_ is taken, since it locks mu_ itself and may run the script.
  const Begun b = Begin(FsCall::kOpen, path, "", flags);
  if (b.err) {
    errno = b.err;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  // Paths outside the root are passed through and never logged; only calls inside the root while
  // recording are.
  const bool rec = recording_ && Relative(path).has_value();
  bool existed = true;
  uint64_t dir = 0;
  std::string name;
  if (rec) {
    struct stat before;
    // lstat before the open tells whether this open makes the file.
    existed = ::lstat(path.c_str(), &before) == 0;
    if (!existed && (flags & O_CREAT))
      Entry(path, &dir, &name);  // the folder, known before the file appears
    else if (existed && (flags & O_TRUNC) && S_ISREG(before.st_mode))
      Known(path);  // its contents before the truncation
  }
  const int fd = recvfs::Fs::Open(path, flags, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // A leftover entry for a reused descriptor number is dropped, and the descriptor is returned
    // untracked.
    fds_.erase(fd);
    return fd;
  }
  // The path and real inode are kept per descriptor for FdPath, KnownFd and Forget.
  fds_[fd] = OpenFile{path, DevIno{st.st_dev, st.st_ino}};
  if (!rec) return fd;
  // dir is 0 when the folder could not be known, and then the create goes unlogged.
  if (!existed && dir != 0) {
    Op op{OpKind::kCreate};
    op.dir = dir;
    op.name = name;
    op.node = NewId(st);
    op.mode = st.st_mode & 07777;
    op.folder = S_ISDIR(st.st_mode);
    op.what = "create " + RelName(path) + " " + Mode(op.mode);
    Log(std::move(op));
  } else if (existed && (flags & O_TRUNC) && S_ISREG(st.st_mode) &&
             (flags & O_ACCMODE) != O_RDONLY) {
    // Logged as a truncate to 0 only for an existing regular file opened writable. Known above
    // captured its old contents if it was unknown, so a state that leaves the truncate out shows
    // them.
    if (const uint64_t id = KnownFd(fd)) {
      Op op{OpKind::kTruncate};
      op.node = id;
      op.offset = 0;
      op.what = "truncate " + RelName(path) + " to 0 (open)";
      Log(std::move(op));
    }
  }
  return fd;
}

// Close is not counted and cannot be made to fail; it only forgets the descriptor.
int SweepFs::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fds_.erase(fd);
  return recvfs::Fs::Close(fd);
}

// Reads are counted and can fail, but they change nothing, so they are never logged.
ssize_t SweepFs::Read(int fd, void* buf, std::size_t n) {
  if (const Begun b = BeginFd(FsCall::kRead, fd, n); b.err) {
    errno = b.err;
    return -1;
  }
  return recvfs::Fs::Read(fd, buf, n);
}

ssize_t SweepFs::Pread(int fd, void* buf, std::size_t n, off_t offset) {
  if (const Begun b = BeginFd(FsCall::kPread, fd, n); b.err) {
    errno = b.err;
    return -1;
  }
  return recvfs::Fs::Pread(fd, buf, n, offset);
}

// Moves no byte and changes no entry: nothing to record.
off_t SweepFs::Lseek(int fd, off_t offset, int whence) {
  if (const Begun b = BeginFd(FsCall::kLseek, fd, 0); b.err) {
    errno = b.err;
    return -1;
  }
  return recvfs::Fs::Lseek(fd, offset, whence);
}

ssize_t SweepFs::Write(int fd, const void* buf, std::size_t n) {
  const Begun b = BeginFd(FsCall::kWrite, fd, n);
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  bool partial = false;
  if (b.err) {
    // Without partial writes, or for a single byte where half is nothing, a failure returns before
    // any byte is written.
    if (!partial_writes_ || n <= 1) {
      errno = b.err;
      return -1;
    }
    // Otherwise half the bytes are written for real and the call still reports the injected error.
    // Example: a failed 9-byte write puts 4 bytes on disk and returns -1.
    partial = true;
  }
  uint64_t id = 0;
  uint64_t offset = 0;
  struct stat st;
  if (recording_ && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (id = KnownFd(fd)) != 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    // The offset is found before writing: the current size for an append, else the file position.
    if (fl >= 0 && (fl & O_APPEND)) {
      offset = static_cast<uint64_t>(st.st_size);
    } else {
      const off_t pos = ::lseek(fd, 0, SEEK_CUR);
      // Without a position the write cannot be placed, so it is not logged.
      if (pos < 0) id = 0;
      offset = static_cast<uint64_t>(pos);
    }
  }
  const ssize_t w = recvfs::Fs::Write(fd, buf, partial ? n / 2 : n);
  // The real write's errno is saved before the logging that follows can change it.
  const int e = errno;
  // Only the bytes really written are logged: a short write of 3 of 8 bytes logs 3.
  if (w > 0 && id != 0) {
    Op op{OpKind::kWrite};
    op.node = id;
    op.offset = offset;
    op.bytes =
        std::make_shared<std::string>(static_cast<const char*>(buf), static_cast<std::size_t>(w));
    op.what = "write " + RelName(FdPath(fd)) + " [" + std::to_string(offset) + ",+" +
              std::to_string(w) + ")";
    if (partial) op.what += " (part of a failed write)";
    Log(std::move(op));
  }
  errno = partial ? b.err : e;
  return partial ? -1 : w;
}

// Shared by fsync and fdatasync, which log alike: a descriptor on a folder gives kFolderSync, one
// on a file kFileSync.
int SweepFs::SyncCall(FsCall kind, int fd) {
  const Begun b = BeginFd(kind, fd, 0);
  if (b.err) {
    errno = b.err;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  struct stat st;
  // With real_sync_ off, the sync is logged without reaching the disk, so states still treat what
  // it covers as durable.
  if (real_sync_) {
    const int r = kind == FsCall::kFsync ? recvfs::Fs::Fsync(fd) : recvfs::Fs::Fdatasync(fd);
    if (r != 0) return -1;
  }
  if (::fstat(fd, &st) != 0) return -1;  // EBADF, as the sync would meet
  // Descriptors on other kinds of file are accepted but not logged.
  if (!recording_ || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
  if (const uint64_t id = KnownFd(fd)) {
    Op op{S_ISDIR(st.st_mode) ? OpKind::kFolderSync : OpKind::kFileSync};
    op.node = id;
    op.what = std::string(CallName(kind)) + (S_ISDIR(st.st_mode) ? " folder " : " ") +
              RelName(FdPath(fd));
    Log(std::move(op));
  }
  return 0;
}

int SweepFs::Fsync(int fd) { return SyncCall(FsCall::kFsync, fd); }
int SweepFs::Fdatasync(int fd) { return SyncCall(FsCall::kFdatasync, fd); }

int SweepFs::Ftruncate(int fd, off_t length) {
  const Begun b = BeginFd(FsCall::kFtruncate, fd, 0);
  if (b.err) {
    errno = b.err;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  const uint64_t id = recording_ ? KnownFd(fd) : 0;  // before: its contents untruncated
  // A failed truncate logs nothing, though a take-in by KnownFd above stays in the log.
  if (recvfs::Fs::Ftruncate(fd, length) != 0) return -1;
  if (id != 0) {
    Op op{OpKind::kTruncate};
    op.node = id;
    // For a truncate, the new length rides in op.offset.
    op.offset = static_cast<uint64_t>(length);
    op.what = "truncate " + RelName(FdPath(fd)) + " to " + std::to_string(length);
    Log(std::move(op));
  }
  return 0;
}

int SweepFs::Fchmod(int fd, mode_t mode) {
  const Begun b = BeginFd(FsCall::kFchmod, fd, 0);
  if (b.err) {
    errno = b.err;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  // The id is found before the mode changes, so a take-in records the old mode, and a state
  // without this chmod shows it.
  const uint64_t id = recording_ ? KnownFd(fd) : 0;
  if (recvfs::Fs::Fchmod(fd, mode) != 0) return -1;
  if (id != 0) {
    Op op{OpKind::kChmod};
    op.node = id;
    op.mode = mode & 07777;
    op.what = "chmod " + RelName(FdPath(fd)) + " " + Mode(op.mode);
    Log(std::move(op));
  }
  return 0;
}

int SweepFs::Flock(int fd, int operation) {
  // Not under the lock: it may wait for another thread's lock.
  if (const Begun b = BeginFd(FsCall::kFlock, fd, 0); b.err) {
    errno = b.err;
    return -1;
  }
  return recvfs::Fs::Flock(fd, operation);
}

// Shared by rename, rename-no-replace and link; what is logged depends on which ends lie inside
// the root.
int SweepFs::Move(FsCall kind, const std::string& from, const std::string& to) {
  const Begun b = Begin(kind, from, to);
  if (b.err) {
    errno = b.err;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  uint64_t dir = 0, dir2 = 0, moving = 0, replaced = 0;
  std::string name, name2;
  struct stat old, st;
  bool replaces = false;
  // Taken before the call, while the source still has its name.
  const bool have_from = ::lstat(from.c_str(), &st) == 0;
  const bool folder = have_from && S_ISDIR(st.st_mode);
  if (recording_) {
    // dir stays 0 when the source is outside the root or cannot be known.
    if ((moving = Known(from)) != 0) Entry(from, &dir, &name);
    if (Relative(to)) {
      replaced = Known(to);  // an existing target, so a dropped rename leaves it
      // Not when both name one inode: rename then does nothing.
      replaces = kind != FsCall::kLink && ::lstat(to.c_str(), &old) == 0 &&
                 !(have_from && old.st_ino == st.st_ino && old.st_dev == st.st_dev);
      Entry(to, &dir2, &name2);
    }
  }
  const int r = kind == FsCall::kRename            ? recvfs::Fs::Rename(from, to)
                : kind == FsCall::kRenameNoReplace ? recvfs::Fs::RenameNoReplace(from, to)
                                                   : recvfs::Fs::Link(from, to);
  // A failed call, or one made while not recording, logs nothing.
  if (r != 0 || !recording_) return r;
  const std::string label =
      std::string(CallName(kind)) + " " + RelName(from) + " -> " + RelName(to);
  // Both ends inside the root: one op that moves or adds the entry.
  if (dir != 0 && dir2 != 0) {
    Op op{kind == FsCall::kRename            ? OpKind::kRename
          : kind == FsCall::kRenameNoReplace ? OpKind::kRenameNoReplace
                                             : OpKind::kLink};
    op.node = moving;
    op.node2 = replaced;
    op.folder = folder;
    op.dir = dir;
    op.name = name;
    op.dir2 = dir2;
    op.name2 = name2;
    op.what = label;
    Log(std::move(op));
  } else if (dir != 0 && kind != FsCall::kLink) {
    Op op{OpKind::kMoveOut};
    op.node = moving;
    op.dir = dir;
    op.name = name;
    op.what = label;
    Log(std::move(op));
  } else if (dir2 != 0) {
    // Came in from outside the root: a new entry with what it holds now.
    std::unordered_map<DevIno, uint64_t, DevInoHash> seen;
    // The incoming entry is taken in as not durable, so states may leave it out, while whatever
    // lies below a folder is taken in as durable; the call's label then goes on the last op
    // logged.
    TakeIn(dir2, name2, Join(root_, *Relative(to)), false, &seen);
    if (!log_.empty()) log_.back().what = label;
  }
  // The replaced inode may have lost its last name; Forget uses the stat made before the rename.
  if (replaces) Forget(old);
  return 0;
}

int SweepFs::Rename(const std::string& from, const std::string& to) {
  return Move(FsCall::kRename, from, to);
}
int SweepFs::RenameNoReplace(const std::string& from, const std::string& to) {
  return Move(FsCall::kRenameNoReplace, from, to);
}
int SweepFs::Link(const std::string& from, const std::string& to) {
  return Move(FsCall::kLink, from, to);
}

int SweepFs::Remove(FsCall kind, const std::string& path) {
  const Begun b = Begin(kind, path);
  if (b.err) {
    errno = b.err;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  uint64_t dir = 0, node = 0;
  std::string name;
  struct stat st;
  // Known, Entry and lstat all run before the removal, while the path still names the inode.
  const bool rec = recording_ && (node = Known(path)) != 0 && Entry(path, &dir, &name) &&
                   ::lstat(path.c_str(), &st) == 0;
  const int r = kind == FsCall::kUnlink ? recvfs::Fs::Unlink(path) : recvfs::Fs::Rmdir(path);
  if (r != 0 || !rec) return r;
  Op op{kind == FsCall::kUnlink ? OpKind::kUnlink : OpKind::kRmdir};
  op.node = node;
  op.dir = dir;
  op.name = name;
  op.what = std::string(CallName(kind)) + " " + RelName(path);
  Log(std::move(op));
  // `st` holds the link count from before the unlink, so Forget keeps the mapping when other names
  // remain.
  Forget(st);
  return 0;
}

int SweepFs::Unlink(const std::string& path) { return Remove(FsCall::kUnlink, path); }
int SweepFs::Rmdir(const std::string& path) { return Remove(FsCall::kRmdir, path); }

// Logs a folder that mkdir or mkdtemp has just made, named by the text after the last slash; a
// folder id of 0, or a path that is gone, logs nothing.
void SweepFs::Made(const std::string& path, uint64_t dir) {
  struct stat st;
  if (dir == 0 || ::lstat(path.c_str(), &st) != 0) return;
  Op op{OpKind::kCreate};
  op.dir = dir;
  op.name = path.substr(path.rfind('/') + 1);
  op.node = NewId(st);
  op.mode = st.st_mode & 07777;
  op.folder = true;
  op.what = "mkdir " + RelName(path) + " " + Mode(op.mode);
  Log(std::move(op));
}

int SweepFs::Mkdir(const std::string& path, mode_t mode) {
  const Begun b = Begin(FsCall::kMkdir, path);
  if (b.err) {
    errno = b.err;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  uint64_t dir = 0;
  std::string name;
  // The parent is resolved before mkdir: taking in an unknown parent afterwards would already
  // include the new folder, which Made would then log a second time.
  if (recording_) Entry(path, &dir, &name);
  if (recvfs::Fs::Mkdir(path, mode) != 0) return -1;
  // The path is rebuilt in canonical form below the root before Made looks it up.
  if (recording_) Made(Join(root_, Relative(path).value_or("")), dir);
  return 0;
}

int SweepFs::Mkdtemp(std::string* path) {
  const Begun b = Begin(FsCall::kMkdtemp, *path);
  if (b.err) {
    errno = b.err;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  call_ = b.number;
  uint64_t dir = 0;
  std::string name;
  if (recording_) Entry(*path, &dir, &name);  // the template's folder
  if (recvfs::Fs::Mkdtemp(path) != 0) return -1;
  // Made reads the name from *path as it stands after the call.
  if (recording_) Made(Join(root_, Relative(*path).value_or("")), dir);
  return 0;
}

// Listing is counted and can fail, but it changes nothing.
int SweepFs::ListDir(const std::string& folder, std::vector<std::string>* names) {
  if (const Begun b = Begin(FsCall::kListDir, folder); b.err) {
    errno = b.err;
    return -1;
  }
  return recvfs::Fs::ListDir(folder, names);
}

// --------------------------------------------------------------- recording

bool SweepFs::Snapshot() {
  // Walks the root without mu_ and installs the result under it, starting a fresh log. Ids are not
  // reused, because numbering continues from next_id_.
  if (root_.empty()) {
    errno = EINVAL;
    return false;
  }
  auto model = std::make_shared<Model>();
  std::unordered_map<DevIno, uint64_t, DevInoHash> ids;
  uint64_t next = next_id_;
  // Walks a real folder into the model; false with errno.
  auto walk = [&](auto&& self, const std::string& abs, uint64_t id) -> bool {
    std::vector<std::string> names;
    if (!Names(abs, &names)) return false;
    for (const std::string& name : names) {
      const std::string child = abs + "/" + name;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) return false;
      // Symbolic links and special files are left out of the model.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
      const DevIno key{st.st_dev, st.st_ino};
      // A regular file met again by device and inode is a further hard link, so it gets a new
      // entry for the same id; folders always get their own id.
      if (auto it = ids.find(key); it != ids.end() && S_ISREG(st.st_mode)) {
        model->nodes[id].entries.emplace(name, it->second);  // a hard link
        continue;
      }
      const uint64_t cid = next++;
      ids[key] = cid;
      Model::Node n;
      n.folder = S_ISDIR(st.st_mode);
      n.mode = st.st_mode & 07777;
      if (!n.folder) {
        std::string data;
        if (!ReadWhole(child, &data)) return false;
        if (!data.empty()) n.data = std::make_shared<std::string>(std::move(data));
      }
      model->nodes.emplace(cid, std::move(n));
      model->nodes[id].entries.emplace(name, cid);
      // A failure anywhere below aborts the whole snapshot before mu_ is taken, leaving the
      // recorder as it was.
      if (S_ISDIR(st.st_mode) && !self(self, child, cid)) return false;
    }
    return true;
  };
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  const uint64_t root_id = next++;
  ids[DevIno{st.st_dev, st.st_ino}] = root_id;
  model->nodes[root_id].folder = true;
  model->nodes[root_id].mode = st.st_mode & 07777;
  if (!walk(walk, root_, root_id)) return false;

  std::lock_guard<std::mutex> lock(mu_);
  next_id_ = next;
  root_id_ = root_id;
  // real_of_ keeps mappings from earlier snapshots while ids_ is replaced, so RealId still answers
  // for older ids.
  for (const auto& [key, id] : ids) real_of_[id] = key;
  ids_ = std::move(ids);
  log_.clear();
  node_ops_.clear();
  entry_readers_.clear();
  folder_moves_.clear();
  folders_.clear();
  // Folders from the snapshot are recorded for Without's stubs; later ones come in through Log.
  for (const auto& [id, n] : model->nodes)
    if (n.folder) folders_.insert(id);
  // Dropping the tip makes the next Advance rebuild checkpoints from the new base.
  tip_.reset();
  tip_pos_ = 0;
  checkpoints_.clear();
  before_.clear();
  base_ = std::move(model);
  recording_ = true;
  return true;
}

// Positions count operations: a state at position p has ops 0 to p - 1 applied.
uint64_t SweepFs::Mark() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_.size();
}

// The positions worth a crash: just before each sync, where what it covers is still optional, and
// the end. Example: for the log write, fsync, write, the points are 1 and 3.
std::vector<uint64_t> SweepFs::CrashPoints() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint64_t> out;
  if (!recording_) return out;
  for (std::size_t i = 0; i < log_.size(); ++i)
    if (IsSync(log_[i].kind)) out.push_back(i);
  out.push_back(log_.size());
  return out;
}

// Brings the tip up to the end of the log, applying only the ops added since the last call; the
// caller holds mu_. checkpoints_[k] is the tree after 32k ops, with checkpoints_[0] the base
// itself.
void SweepFs::Advance() const {
  if (!tip_) {
    tip_ = std::make_unique<Model>(*base_);
    tip_pos_ = 0;
    checkpoints_.assign(1, base_);
    before_.clear();
  }
  while (tip_pos_ < log_.size()) {
    const Op& op = log_[tip_pos_];
    Before b;
    if (IsEntryOp(op.kind)) {
      for (uint64_t k : EntryReads(op)) {
        if (k == 0) continue;
        auto it = tip_->nodes.find(k);
        if (it == tip_->nodes.end()) {
          b.nodes.emplace_back(k, std::nullopt);
          continue;
        }
        Model::Node n = it->second;
        // Contents are dropped, because entry operations need only entries, kind and mode, and
        // Without takes contents from elsewhere.
        n.data = nullptr;
        b.nodes.emplace_back(k, std::move(n));
      }
    }
    // before_ grows in step with tip_pos_, so before_[i] describes op i.
    before_.push_back(std::move(b));
    Apply(*tip_, op);
    if (++tip_pos_ % kCheckpointEvery == 0) checkpoints_.push_back(std::make_shared<Model>(*tip_));
  }
}

// Needs Advance to have run, so that checkpoints_ is not empty; a position beyond the last
// checkpoint starts from it and applies the rest.
SweepFs::Model SweepFs::Replayed(std::size_t position) const {
  const std::size_t c = std::min(position / kCheckpointEvery, checkpoints_.size() - 1);
  Model m = *checkpoints_[c];
  for (std::size_t i = c * kCheckpointEvery; i < position; ++i) Apply(m, log_[i]);
  return m;
}

// Builds in `over` only the inodes whose values differ between the replay to `end` without `skip`
// and `all`, the full replay. False means this quick path gave up and the caller must replay.
// `skip` must be ascending, since it is searched with binary_search.
bool SweepFs::Without(
    const std::vector<std::size_t>& skip, std::size_t end, const Model& all,
    std::unordered_map<uint64_t, std::shared_ptr<const Model::Node>>* over) const {
  auto skipped = [&](std::size_t i) { return std::binary_search(skip.begin(), skip.end(), i); };

  // Entry operations: what the replay without `skip` gives differs from the
  // whole replay only in the inodes a skipped operation changes and, in
  // turn, those changed by the later operations that read one of them.
  // Those are replayed alone; every other inode they read is taken as it
  // was before them in the whole replay.
  std::unordered_map<uint64_t, std::optional<Model::Node>> changed;
  std::set<std::size_t> todo;
  // Skipped data ops are handled later, by refolding.
  for (std::size_t i : skip)
    if (IsEntryOp(log_[i].kind)) todo.insert(i);
  if (!todo.empty()) {
    // A folder moved reads all below it: replay instead.
    auto move = std::upper_bound(folder_moves_.begin(), folder_moves_.end(), *todo.begin());
    // upper_bound finds the first folder rename after the earliest skipped entry op; only one
    // before `end` forces a replay.
    if (move != folder_moves_.end() && *move < end) return false;
  }
  // Records k's changed value once and queues every later op before `end` that reads k; later
  // values for k go straight into `changed` at the caller.
  auto mark = [&](uint64_t k, std::size_t after, std::optional<Model::Node> value) {
    if (!changed.emplace(k, std::move(value)).second) return;
    auto it = entry_readers_.find(k);
    if (it == entry_readers_.end()) return;
    for (auto r = std::upper_bound(it->second.begin(), it->second.end(), after);
         r != it->second.end() && *r < end; ++r)
      todo.insert(*r);
  };
  // Past this many it is quicker to replay everything.
  const std::size_t budget = 16 + (end - (skip.empty() ? end : skip.front())) / 4;
  std::size_t steps = 0;
  while (!todo.empty()) {
    const std::size_t i = *todo.begin();
    todo.erase(todo.begin());
    const Op& op = log_[i];
    // A skipped op makes no change of its own: the inodes it would write go back to their values
    // just before it in the whole replay, unless an earlier step already set them.
    if (skipped(i)) {
      for (uint64_t k : EntryWrites(op))
        if (k != 0 && !changed.count(k)) mark(k, i, before_[i].Of(k));
      continue;
    }
    if (++steps > budget) return false;
    // A miniature tree with only the inodes this op reads, each taken from `changed` if it was
    // touched, else as the whole replay had it just before.
    Model mini;
    for (uint64_t k : EntryReads(op)) {
      if (k == 0) continue;
      auto c = changed.find(k);
      const std::optional<Model::Node>& n = c != changed.end() ? c->second : before_[i].Of(k);
      if (n) mini.nodes.emplace(k, *n);
    }
    // The inodes it names, for their kind.
    for (const auto& [dir, name] : {std::pair(op.dir, op.name), std::pair(op.dir2, op.name2)}) {
      auto d = mini.nodes.find(dir);
      if (d == mini.nodes.end()) continue;
      auto e = d->second.entries.find(name);
      if (e == d->second.entries.end() || mini.nodes.count(e->second)) continue;
      Model::Node stub;
      stub.folder = folders_.count(e->second) > 0;
      mini.nodes.emplace(e->second, std::move(stub));
    }
    Apply(mini, op);
    for (uint64_t k : EntryWrites(op)) {
      if (k == 0) continue;
      auto n = mini.nodes.find(k);
      std::optional<Model::Node> value;
      if (n != mini.nodes.end()) value = n->second;  // copied: a rename may name one folder twice
      // Once changed, later values overwrite without queueing readers again: those after this op
      // were queued at the first change, and the set is worked through in ascending order.
      if (changed.count(k))
        changed[k] = std::move(value);
      else
        mark(k, i, std::move(value));
    }
  }

  // Data operations touch their inode alone: its mode and contents are
  // folded anew without them.
  std::unordered_map<uint64_t, std::shared_ptr<Model::Node>> made;
  // A private copy of k as the full replay has it, made on first use; null if the full replay
  // never had k.
  auto node = [&](uint64_t k) -> Model::Node* {
    auto [it, fresh] = made.try_emplace(k);
    if (fresh) {
      auto a = all.nodes.find(k);
      if (a != all.nodes.end()) it->second = std::make_shared<Model::Node>(a->second);
    }
    return it->second.get();
  };
  for (const auto& [k, value] : changed) {
    Model::Node* n = node(k);
    // An inode absent without `skip` becomes a null override, which hides it.
    if (!value || n == nullptr) {
      if (value) return false;  // made only without `skip`: never so, but replay then
      made[k] = nullptr;
      continue;
    }
    // Only entries come from the partial replay; mode and contents stay as in `all` unless a
    // skipped data op is refolded below.
    n->entries = value->entries;
  }
  std::unordered_set<uint64_t> folded;
  for (std::size_t i : skip) {
    const Op& op = log_[i];
    // Each inode is refolded once, however many of its data ops are skipped.
    if (!IsDataOp(op.kind) || !folded.insert(op.node).second) continue;
    if (auto c = changed.find(op.node); c != changed.end() && !c->second) continue;  // not made
    Model::Node* n = node(op.node);
    if (n == nullptr) continue;  // never made: nothing to see
    // Refold starts again from the base and runs every create and data op of the inode before
    // `end` except the skipped ones.
    Refold(*base_, log_, node_ops_.at(op.node), op.node, end, skipped, n);
  }
  // Handed over only once the quick path has succeeded, so a false return leaves `over` untouched.
  for (auto& [k, n] : made) (*over)[k] = std::move(n);
  return true;
}

// Returns the distinct crash states for a power cut just before op `position`, the first always
// being the full replay; empty when not recording or past the log.
std::vector<CrashState> SweepFs::StatesAt(uint64_t position) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!recording_ || position > log_.size()) return {};
  const std::size_t end = static_cast<std::size_t>(position);
  Advance();

  // Which operations before `end` a later sync before `end` covers.
  std::vector<bool> optional(end, false);
  std::vector<std::size_t> dropped;  // the optional ones, ascending
  {
    std::unordered_set<uint64_t> synced_files, synced_folders;
    // Scanned from the end, so each op sees the syncs after it. A data op is covered by a later
    // kFileSync of its inode, an entry op by a kFolderSync of its EntryFolder; durable ops and
    // syncs are never optional. Example: write f, fsync f, write f with end 3 leaves only the last
    // write optional.
    for (std::size_t i = end; i-- > 0;) {
      const Op& op = log_[i];
      if (op.kind == OpKind::kFileSync) {
        synced_files.insert(op.node);
      } else if (op.kind == OpKind::kFolderSync) {
        synced_folders.insert(op.node);
      } else if (!op.durable) {
        const bool covered = IsDataOp(op.kind) ? synced_files.count(op.node) > 0
                                               : synced_folders.count(EntryFolder(op)) > 0;
        optional[i] = !covered;
      }
    }
    // A rename or link that lasts (its destination synced) names a file
    // that exists: the operation that put the file at its source name
    // lasted too (a file system that keeps the one keeps what it depends
    // on; a state without it would have lost a file nobody removed).
    for (std::size_t i = end; i-- > 0;) {
      const Op& op = log_[i];
      const bool moves = op.kind == OpKind::kRename || op.kind == OpKind::kRenameNoReplace ||
                         op.kind == OpKind::kLink;
      if (!moves || optional[i]) continue;
      // Only the latest earlier op that put an entry at the source name is kept. Since the outer
      // scan runs downward, chains follow: with create a/x, rename to b/x, rename to c/x and only
      // c synced, the last rename keeps the first rename, which then keeps the create.
      for (std::size_t j = i; j-- > 0;) {
        const Op& p = log_[j];
        const bool put_there =
            (p.kind == OpKind::kCreate && p.dir == op.dir && p.name == op.name) ||
            ((p.kind == OpKind::kRename || p.kind == OpKind::kRenameNoReplace ||
              p.kind == OpKind::kLink) &&
             p.dir2 == op.dir && p.name2 == op.name);
        if (!put_there) continue;
        optional[j] = false;
        break;
      }
    }
    for (std::size_t i = 0; i < end; ++i)
      if (optional[i]) dropped.push_back(i);
  }

  std::vector<CrashState> out;
  // States are kept distinct: a new one is compared in full only with earlier ones of the same
  // hash.
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;  // hash -> indexes in out
  // Keyed by address; the pointer held keeps the address from being reused.
  std::unordered_map<const std::string*, std::pair<std::shared_ptr<const std::string>, std::size_t>>
      content_hash;
  // Hashes every field SameTree compares; each contents string is hashed once per distinct object,
  // since states share most contents by pointer.
  auto hash_of = [&](const std::vector<CrashNode>& nodes) {
    std::size_t h = nodes.size();
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (const CrashNode& n : nodes) {
      mix(std::hash<std::string>()(n.path));
      mix(n.folder ? 1 : 2);
      mix(n.mode);
      mix(n.inode);
      mix(n.id);
      if (n.data) {
        auto [it, fresh] = content_hash.try_emplace(n.data.get(), n.data, 0);
        if (fresh) it->second.second = std::hash<std::string>()(*n.data);
        mix(it->second.second);
      }
    }
    return h;
  };
  // A state equal to one already in `out` is dropped, keeping the first description.
  auto add = [&](const Model& m, const Overrides* over, std::string description) {
    CrashState s;
    s.nodes = Export(m, root_id_, over);
    std::vector<std::size_t>& same = by_hash[hash_of(s.nodes)];
    for (std::size_t i : same)
      if (SameTree(out[i].nodes, s.nodes)) return;
    s.description = std::move(description);
    same.push_back(out.size());
    out.push_back(std::move(s));
  };

  const std::string at = "power cut before op " + std::to_string(end) + ": ";
  const Model all = Replayed(end);
  // The full replay comes first and is always present.
  add(all, nullptr,
      at + (dropped.empty()
                ? "every operation took place"
                : "all " + std::to_string(dropped.size()) + " optional operations took place"));
  // With nothing optional, nothing could be lost.
  if (dropped.empty()) return out;

  // The tree without the operations `skip`: quickly where few others depend
  // on them, else by replaying.
  // The inodes "all" shows: a state whose changes from it are all unseen
  // or equal is "all" again.
  std::unordered_set<uint64_t> shown;
  // Collects every inode reachable from the root in `all`.
  for (std::vector<uint64_t> todo{root_id_}; !todo.empty();) {
    const uint64_t id = todo.back();
    todo.pop_back();
    auto it = all.nodes.find(id);
    if (it == all.nodes.end() || !shown.insert(id).second) continue;
    for (const auto& [name, child] : it->second.entries) todo.push_back(child);
  }
  // True when an override set cannot change what Export shows: each override lies outside the
  // shown tree or equals `all` in mode, entries and contents. Such a state is "all" again and is
  // skipped before exporting.
  auto same_as_all = [&](const Overrides& over) {
    for (const auto& [id, n] : over) {
      if (!shown.count(id)) continue;
      const Model::Node& a = all.nodes.at(id);
      if (n == nullptr || n->mode != a.mode || n->entries != a.entries ||
          !SameData(n->data, a.data))
        return false;
    }
    return true;
  };
  // Tries Without first; otherwise replays up to the first skipped op from a checkpoint and
  // applies the rest, leaving out the skipped ones. `skip` is never empty here.
  auto without = [&](const std::vector<std::size_t>& skip, std::string description) {
    Overrides over;
    if (!plain_replay_ && Without(skip, end, all, &over)) {
      if (!same_as_all(over)) add(all, &over, std::move(description));
      return;
    }
    Model m = Replayed(skip.front());
    for (std::size_t i = skip.front(); i < end; ++i)
      if (!std::binary_search(skip.begin(), skip.end(), i)) Apply(m, log_[i]);
    add(m, nullptr, std::move(description));
  };
  std::string list;
  // Only the first four dropped ops are named in the description.
  for (std::size_t k = 0; k < dropped.size() && k < 4; ++k)
    list += (k ? "; " : "") + OpLabel(log_, dropped[k]);
  if (dropped.size() > 4) list += "; ...";
  without(dropped, at + "none of the " + std::to_string(dropped.size()) +
                       " optional operations took place: " + list);
  // With a single optional op, dropping it alone is the state already added.
  if (dropped.size() > 1)
    for (std::size_t d : dropped) without({d}, at + "all but " + OpLabel(log_, d));
  // Each optional write torn, all else taking place.
  for (std::size_t d : dropped) {
    const Op& op = log_[d];
    if (op.kind != OpKind::kWrite) continue;
    const std::string description = at + "all, " + OpLabel(log_, d) + " torn";
    // Plain replay: half the write is applied to the replay just before it, then everything after
    // it follows.
    if (plain_replay_) {
      Model m = Replayed(d);
      if (Model::Node* n = Find(m, op.node); n != nullptr && !n->folder) ApplyTorn(op, &n->data);
      for (std::size_t i = d + 1; i < end; ++i) Apply(m, log_[i]);
      add(m, nullptr, description);
      continue;
    }
    auto a = all.nodes.find(op.node);
    // A write to a folder, or to an inode the full replay no longer shows, cannot be seen torn.
    if (a == all.nodes.end() || a->second.folder || !shown.count(op.node)) continue;
    auto n = std::make_shared<Model::Node>(a->second);
    const auto none = [](std::size_t) { return false; };
    // No op is skipped and only the write at `d` is torn, so later writes to the file still land
    // over it.
    Refold(*base_, log_, node_ops_.at(op.node), op.node, end, none, n.get(), d);
    Overrides over{{op.node, std::move(n)}};
    if (!same_as_all(over)) add(all, &over, description);
  }
  return out;
}

// ------------------------------------------------------------- materialize

namespace {

// Removes `path` and everything below it, read-only folders included.
bool RemoveAll(const std::string& path) {
  // Removes without following symbolic links; a path already gone counts as removed.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  // A folder gets its owner bits opened to 0700 so its entries can be listed and removed.
  if ((st.st_mode & 0700) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
  std::vector<std::string> names;
  if (!Names(path, &names)) return false;
  for (const std::string& name : names)
    if (!RemoveAll(path + "/" + name)) return false;
  return ::rmdir(path.c_str()) == 0;
}

// Accepts only a relative path with no empty, "." or ".." part: "a/b" passes, while "/a", "a//b",
// "a/" and "a/../b" fail, which keeps Materialize inside the root.
bool ValidPath(const std::string& path) {
  if (path.empty()) return false;
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  // O_EXCL makes any existing name fail; the file starts at 0600 so it can be written whatever
  // mode it ends with.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of zero bytes is reported as EIO rather than retried.
      const int e = w < 0 ? errno : EIO;
      ::close(fd);
      errno = e;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  // Its mode last: a read-only file is written first.
  if (::fchmod(fd, mode & 07777) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  return ::close(fd) == 0;
}

}  // namespace

// Makes the real root hold exactly state `s`: it checks the state, removes whatever does not fit,
// creates what is missing, relinks hard links and sets modes. Nodes must come parents first, as
// Export gives them.
bool SweepFs::Materialize(const CrashState& s) const {
  if (root_.empty()) {
    errno = EINVAL;
    return false;
  }
  // The whole state is checked before anything is touched.
  std::unordered_map<std::string, const CrashNode*> wanted;
  std::unordered_map<uint64_t, nlink_t> links;  // names of each file
  for (const CrashNode& n : s.nodes) {
    const std::size_t slash = n.path.rfind('/');
    // A node's parent must be a folder listed earlier; top-level names have no slash and need no
    // parent.
    const bool parent_ok = slash == std::string::npos || [&] {
      auto p = wanted.find(n.path.substr(0, slash));
      return p != wanted.end() && p->second->folder;
    }();
    if (!ValidPath(n.path) || !parent_ok || !wanted.emplace(n.path, &n).second) {
      errno = EINVAL;
      return false;
    }
    // Counts names per exported inode number, so a kept file's real link count can be checked.
    if (!n.folder) ++links[n.inode];
  }
  // Inode number 0 is treated as a file with one name.
  auto names_of = [&](const CrashNode& n) { return n.inode == 0 ? nlink_t{1} : links[n.inode]; };
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }

  // What is there already and fits stays (states mostly differ a little);
  // the rest goes. Folders are opened up to be worked in.
  auto prune = [&](auto&& self, const std::string& abs, const std::string& rel) -> bool {
    std::vector<std::string> names;
    if (!Names(abs, &names)) return false;
    for (const std::string& name : names) {
      const std::string child = abs + "/" + name, child_rel = Join(rel, name);
      struct stat cs;
      if (::lstat(child.c_str(), &cs) != 0) return false;
      auto w = wanted.find(child_rel);
      const CrashNode* n = w == wanted.end() ? nullptr : w->second;
      if (n != nullptr && n->folder && S_ISDIR(cs.st_mode)) {
        if ((cs.st_mode & 0700) != 0700 && ::chmod(child.c_str(), 0700) != 0) return false;
        if (!self(self, child, child_rel)) return false;
        continue;
      }
      std::string data;
      // The size is compared before the file is read, so a file of the wrong length is never read.
      const bool fits = n != nullptr && !n->folder && S_ISREG(cs.st_mode) &&
                        cs.st_nlink == names_of(*n) &&
                        static_cast<std::size_t>(cs.st_size) == (n->data ? n->data->size() : 0) &&
                        ReadWhole(child, &data) && data == (n->data ? *n->data : std::string());
      if (!fits && !RemoveAll(child)) return false;
    }
    return true;
  };
  if (!prune(prune, root_, "")) return false;

  std::unordered_map<uint64_t, std::pair<std::string, ino_t>> first;  // each file's first name
  for (const CrashNode& n : s.nodes) {
    const std::string abs = root_ + "/" + n.path;
    const bool there = ::lstat(abs.c_str(), &st) == 0;
    if (n.folder) {
      // New folders start at 0700; their modes are set at the end.
      if (!there && ::mkdir(abs.c_str(), 0700) != 0) return false;
      continue;
    }
    auto f = n.inode == 0 ? first.end() : first.find(n.inode);
    if (f != first.end()) {
      // A further name: a hard link to the first.
      if (there && st.st_ino == f->second.second) continue;
      // Otherwise whatever stands there is replaced by a link to the first name.
      if ((there && ::unlink(abs.c_str()) != 0) ||
          ::link(f->second.first.c_str(), abs.c_str()) != 0)
        return false;
      continue;
    }
    // A file still present passed prune's check, so only missing ones are written.
    if (!there && !WriteFile(abs, n.data ? *n.data : std::string(), n.mode)) return false;
    if (::lstat(abs.c_str(), &st) != 0) return false;
    // Later names are links to this inode, so its mode is set here once.
    if ((st.st_mode & 07777) != (n.mode & 07777) && ::chmod(abs.c_str(), n.mode & 07777) != 0)
      return false;
    if (n.inode != 0) first.emplace(n.inode, std::pair(abs, st.st_ino));
  }
  // Folder modes last, deepest first: a read-only folder is filled first.
  for (auto n = s.nodes.rbegin(); n != s.nodes.rend(); ++n)
    if (n->folder && ::chmod((root_ + "/" + n->path).c_str(), n->mode & 07777) != 0) return false;
  return true;
}

// The real device and inode number behind a model id, kept after Forget and across snapshots.
std::optional<std::pair<uint64_t, uint64_t>> SweepFs::RealId(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = real_of_.find(id);
  if (it == real_of_.end()) return std::nullopt;
  return std::make_pair(uint64_t(it->second.dev), uint64_t(it->second.ino));
}

}  // namespace tesseldesk::testing
