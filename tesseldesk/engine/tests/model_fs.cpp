/*
 * An in-memory model of Linux file systems mounted under one root path. Relative paths and paths
 * outside the root pass to the base Fs; paths inside go to State, which holds every file system,
 * mount, descriptor and inotify queue. Each public call first asks the before and fail hooks
 * outside the lock, then runs the State call under mu_ and turns its negative errno into errno and
 * -1. Entry changes wait in a pending list and file writes in dirty ranges until a sync that works
 * makes them durable. Unmount, Remount, Detach and PowerCut rebuild a file system from its durable
 * side.
 */
#include "tesseldesk/engine/tests/model_fs.h"

// Each node holds what it is now and what it is durably side by side;
// entry operations wait in their file system's list until a folder sync
// applies them to the durable side, so an unmount or a power cut only has
// to walk the durable tree.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tesseldesk::testing {
namespace {

// Opens of exactly this path are answered from the model's own boot id (see Parse), which PowerCut
// replaces, so the program sees a new boot after a cut.
constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
// The 36 digits Mkdtemp writes its counter in: base 36, six places.
constexpr char kTempChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
// The model clock, in nanoseconds: where it starts and how far a tick moves it.
constexpr int64_t kClockStart = int64_t(1700000000) * 1000000000;
// How far TickClock moves the clock. Under Births::kCoarse a node's birth time is the clock when
// it was made, so every node made between two ticks shares one.
constexpr int64_t kClockTick = 4000000;

// Set while a hook runs on this thread: the calls it makes are not asked about.
thread_local int t_in_hook = 0;

// Splits on '/', dropping empty parts and "." but keeping "..": "/a//./b/" gives {"a", "b"}.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) {
      std::string part = path.substr(at, slash - at);
      if (part != ".") parts.push_back(std::move(part));
    }
    at = slash + 1;
  }
  return parts;
}

// Joins parts from index `from` with a leading '/' each: {"a", "b"} gives "/a/b", and no parts
// gives "/".
std::string Join(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// Relative paths are returned as given. Absolute ones lose doubled slashes, "." and a trailing
// '/', but keep "..": "/a/./b//" gives "/a/b".
std::string Normalize(const std::string& path) {
  return path.empty() || path[0] != '/' ? path : Join(Split(path));
}

// State's calls return a result or a negated errno in one long, so 0 or more is success and Ret
// turns a negative value back into errno and -1.
long Err(int e) { return -static_cast<long>(e); }

}  // namespace

// Everything the model knows. The public ModelFs methods take mu_ before they call into it, and
// each call returns a long that Ret reads.
struct ModelFs::State {
  // ---------------------------------------------------------------- types

  // A node of file system `fs` by its id (ids are unique across the model
  // and never reused, unlike inode numbers).
  struct Ref {
    // The index into `fss`; -1 stands for no file system (an Entry whose path is the model root).
    int fs = -1;
    // Unique across the whole model, so a node stays itself through Renumber, which only changes
    // `ino`.
    uint64_t id = 0;
    bool operator==(const Ref& o) const { return fs == o.fs && id == o.id; }
    // A strict order so Ref can key `mounts`.
    bool operator<(const Ref& o) const { return fs != o.fs ? fs < o.fs : id < o.id; }
  };

  struct Node {
    // Per file system and given anew by Renumber, so two different nodes may show the same st_ino
    // over time.
    uint64_t ino = 0;
    bool folder = false;
    mode_t mode = 0;
    std::string data;
    std::map<std::string, uint64_t> entries;
    uint64_t parent = 0;  // folders: the folder holding it now
    int64_t born = 0;     // the clock when it was made
    // What lasts a power cut.
    mode_t dmode = 0;
    // The durable copies that Settle turns back into `data`, `entries` and `mode` on an unmount or
    // power cut.
    std::string ddata;
    std::map<std::string, uint64_t> dentries;
    // Files: what the next sync that works makes durable, what was written
    // since the last one (byte ranges, start -> end) and whether the
    // length changed. A dropped sync clears them and leaves the bytes.
    std::map<uint64_t, uint64_t> dirty;
    // Set by Resize. SyncFile makes the durable length match `data` only while this is set.
    bool length_dirty = false;
    // It goes when nothing names it, now or durably, holds it open, or
    // waits to be made durable with it.
    int links = 0;
    // Durable entries naming the node; Apply and Settle keep it in step with `dentries`.
    int dlinks = 0;
    // Open descriptors on it that are not stale; Settle zeroes it, and Close of a stale descriptor
    // leaves it alone.
    int opens = 0;
    // Pending EntryOps that name it; Record raises it, Apply and Forget lower it.
    int refs = 0;
  };

  // An entry operation not yet durable: the entry (dir1, name1) goes and
  // (dir2, name2) names `node` (a rename has both, a create the second, an
  // unlink the first; a zero folder: none).
  struct EntryOp {
    uint64_t dir1 = 0;
    std::string name1;
    uint64_t dir2 = 0;
    std::string name2;
    uint64_t node = 0;
  };

  struct FileSystem {
    uint64_t dev = 0;
    // kUnique: each mount gets a new tag. Otherwise every mount of this file system shows the
    // number first given to it (see NewTag).
    Tags tags = Tags::kUnique;
    std::string tag;      // "" while not mounted
    uint64_t last_m = 0;  // kReused: the number its mounts get
    bool mounted = false;
    bool identity = true;  // MountOf names it
    bool full = false;     // what needs new space fails
    // Raised by each MountOn. A descriptor keeps the value it was opened with, so MountOf can tell
    // one opened through an earlier mount.
    uint64_t mount = 0;    // its mounts, counted: the one it has now
    // Detached lazily, its descriptors still open: what its unmount at the
    // last one's close will lose.
    std::optional<Loss> lingering;
    Ref on;  // the folder it is mounted on (fs -1: the model root)
    // The id of its root folder; MaybeFree never removes it.
    uint64_t root = 0;
    // NewFileSystem hands out 1 to the root, so the first file made gets 2. Renumber resets it.
    uint64_t next_ino = 1;
    std::unordered_map<uint64_t, Node> nodes;
    // In the order they were made. SyncFolder takes some out in that order and leaves the rest in
    // theirs.
    std::vector<EntryOp> pending;
  };

  struct Watch {
    Ref ref;
    uint32_t mask = 0;
  };

  struct Desc {
    // kNode: a file or folder of the model. kBootId: the boot id's text. kInotify: an inotify
    // instance with its watches and queue.
    enum class Kind { kNode, kBootId, kInotify } kind = Kind::kNode;
    std::string path;
    Ref ref;
    uint64_t mount = 0;  // the mount of its file system it was opened through
    std::string tag;     // that mount's
    // Set once the file system it was on is shut down or the power cut. Use then fails every call
    // on it with EIO, but Close still works.
    bool stale = false;
    bool readable = false;
    bool writable = false;
    bool append = false;
    uint64_t offset = 0;
    int lock = 0;      // LOCK_SH, LOCK_EX or 0
    std::string text;  // the boot id's contents
    // Keyed by watch descriptor. A watch names a node, not a path, so it follows a folder that is
    // renamed.
    std::map<int, Watch> watches;
    int next_wd = 1;
    std::deque<std::size_t> queue;  // indexes into `events`
    bool full = false;              // no room until a read takes an event
    bool overflow_queued = false;   // an IN_Q_OVERFLOW waits in `queue`
  };

  // kReal: outside the root or relative, handed to the base Fs. kBootId: the boot id path. kBad:
  // inside the root but holding "..", which the model does not resolve, so callers fail it with
  // EINVAL.
  enum class Kind { kReal, kModel, kBootId, kBad };
  struct Path {
    Kind kind = Kind::kReal;
    std::string norm;
    std::vector<std::string> names;  // below the root
    bool slash = false;              // written with a trailing '/'
  };

  // An entry a path names: its folder (fs -1: the path is the root), its
  // name, and the node the entry holds (0: none), mounts not crossed.
  struct Entry {
    Ref dir;
    std::string name;
    uint64_t id = 0;
  };

  // ---------------------------------------------------------------- state

  std::vector<std::string> root_parts;
  // Indexed by file system number. Number 0 is the one the model root shows, made by the
  // constructor.
  std::vector<FileSystem> fss;
  std::map<Ref, int> mounts;  // a folder -> the file system mounted on it
  std::map<int, Desc> descs;
  std::set<int> instances;  // inotify descriptors not stale
  // Every event ever queued, dropped ones too, in order: an Event's seq is its index plus one, and
  // a queue holds indexes into it.
  std::vector<Event> events;
  // Exact folder path to the errno that a sync of that folder fails with.
  std::map<std::string, int> failing_syncs;
  // Path to errno for syncs of that path or anything below it; the nearest failing ancestor wins
  // (see SyncError).
  std::map<std::string, int> failing_below;
  bool drop_failed = false;       // a failed sync drops what it would have made durable
  std::set<std::string> lasting;  // folders whose entry changes last at once
  // Exact normalized paths that Open, ListDir and AddWatch refuse with EACCES.
  std::set<std::string> denied;
  std::string boot_id;
  // When set, InotifyInit fails with EMFILE and AddWatch fails with ENOSPC for a new watch;
  // changing an existing watch still works.
  bool watch_limit = false;
  // When set, every State call that checks it fails with EIO, and Ask refuses every hooked call.
  bool frozen = false;
  Births births = Births::kOwn;
  int64_t clock = kClockStart;
  // Model descriptors are numbered from kFirstFd and never reused. The public calls hand lower
  // numbers to the base Fs.
  int next_fd = kFirstFd;
  uint64_t next_id = 1;
  uint64_t next_dev = 1;
  // Shared by all file systems, so tags of different file systems never clash.
  uint64_t next_mount = 0;
  uint32_t next_cookie = 1;
  uint64_t next_temp = 0;
  uint64_t boots = 0;

  // ---------------------------------------------------------------- paths

  Path Parse(const std::string& raw) const {
    Path p;
    // A relative path stays kReal with an empty norm, so callers pass it on to the base Fs
    // unchanged.
    if (raw.empty() || raw[0] != '/') return p;
    std::vector<std::string> parts = Split(raw);
    const bool dotdot = std::find(parts.begin(), parts.end(), "..") != parts.end();
    p.norm = Join(parts);
    // Only the exact boot id path is taken; with ".." in it, it falls through to the root check
    // like any other path.
    if (!dotdot && p.norm == kBootIdPath) {
      p.kind = Kind::kBootId;
      return p;
    }
    // A path outside the root is real. Only whole components count, so with root "/r" the path
    // "/rx" is outside.
    if (parts.size() < root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
      return p;
    p.kind = dotdot ? Kind::kBad : Kind::kModel;
    p.names.assign(parts.begin() + root_parts.size(), parts.end());
    // A trailing '/' counts only below the root: "/r/" with root "/r" names the root and sets
    // nothing.
    p.slash = raw.back() == '/' && !p.names.empty();
    return p;
  }

  // Null for a file system number out of range or an id that is no longer (or never was) in it.
  Node* Get(Ref r) {
    if (r.fs < 0 || r.fs >= int(fss.size())) return nullptr;
    auto it = fss[r.fs].nodes.find(r.id);
    return it == fss[r.fs].nodes.end() ? nullptr : &it->second;
  }
  // The const overload shares the lookup; it does not change anything.
  const Node* Get(Ref r) const { return const_cast<State*>(this)->Get(r); }

  // `r`, or the root of what is mounted on it (and on that ...).
  Ref Top(Ref r) const {
    // Mounts can be stacked, so it keeps following until the folder has nothing mounted on it.
    for (auto m = mounts.find(r); m != mounts.end(); m = mounts.find(r))
      r = {m->second, fss[m->second].root};
    return r;
  }

  // The model root is fs 0's root, or whatever is mounted on top of it.
  Ref Root() const { return Top({0, fss[0].root}); }

  // The node the first `n` names reach: ENOENT, ENOTDIR.
  int Walk(const std::vector<std::string>& names, std::size_t n, Ref* out) const {
    Ref cur = Root();
    for (std::size_t i = 0; i < n; ++i) {
      const Node* d = Get(cur);
      if (!d->folder) return ENOTDIR;
      auto it = d->entries.find(names[i]);
      if (it == d->entries.end()) return ENOENT;
      // Top at each step: a name that is a mount point leads into the mounted file system's root,
      // not the folder underneath.
      cur = Top({cur.fs, it->second});
    }
    *out = cur;
    return 0;
  }

  int Resolve(const Path& p, Ref* out) const {
    // Walks every name, crossing mounts, including at the last one.
    if (int e = Walk(p.names, p.names.size(), out)) return e;
    // As in Linux, "/r/f/" with f a file is ENOTDIR.
    if (p.slash && !Get(*out)->folder) return ENOTDIR;
    return 0;
  }

  int Locate(const Path& p, Entry* e) const {
    // The root itself has no parent entry: dir keeps fs -1 and callers treat that as the root
    // (EBUSY, EEXIST and the like).
    if (p.names.empty()) return 0;
    // Finds the parent folder, crossing mounts on the way. The last name is then looked up without
    // crossing, so e->id is the node in the parent's file system even when something is mounted on
    // it.
    if (int err = Walk(p.names, p.names.size() - 1, &e->dir)) return err;
    const Node* d = Get(e->dir);
    if (!d->folder) return ENOTDIR;
    e->name = p.names.back();
    auto it = d->entries.find(e->name);
    // A missing last name is not an error: id stays 0 and the caller decides (create, ENOENT).
    if (it == d->entries.end()) return 0;
    e->id = it->second;
    if (p.slash && !Get({e->dir.fs, e->id})->folder) return ENOTDIR;
    return 0;
  }

  // True only for the exact folder something is mounted on, not for folders above it.
  bool Mounted(Ref r) const { return mounts.count(r) != 0; }

  // The path of folder `r` now, mounts crossed on the way up: every file
  // system but the first is mounted on a folder that can be neither
  // removed nor moved, so the way up is always there.
  std::string PathOf(Ref r) const {
    std::vector<std::string> names;
    // Climbs from `r` to fs 0's root. At a file system's root it jumps to the folder that root is
    // mounted on and goes on in the outer file system.
    while (r.fs != 0 || r.id != fss[0].root) {
      const FileSystem& f = fss[r.fs];
      if (r.id == f.root) {
        r = f.on;
        continue;
      }
      const uint64_t up = f.nodes.at(r.id).parent;
      // A folder has one name in its parent, found by scanning the parent's entries for its id.
      for (const auto& [name, id] : f.nodes.at(up).entries)
        if (id == r.id) names.push_back(name);
      r = {r.fs, up};
    }
    std::vector<std::string> parts = root_parts;
    parts.insert(parts.end(), names.rbegin(), names.rend());
    return Join(parts);
  }

  // ----------------------------------------------------------- durability

  void Record(FileSystem& f, EntryOp op) {
    // Each node the op names gains a ref, so MaybeFree keeps it until Apply or Forget lets go,
    // even after its last name is gone now.
    for (uint64_t id : {op.dir1, op.dir2, op.node})
      if (id) ++f.nodes.at(id).refs;
    f.pending.push_back(std::move(op));
  }

  void MaybeFree(FileSystem& f, uint64_t id) {
    // Id 0 is a missing slot in an EntryOp, and a file system's root never goes.
    if (id == 0 || id == f.root) return;
    auto it = f.nodes.find(id);
    if (it == f.nodes.end()) return;
    const Node& n = it->second;
    // Any current name, durable name, open descriptor or pending op keeps the node.
    if (n.links || n.dlinks || n.opens || n.refs) return;
    // A folder here holds no entries now; durable ones only when a dropped
    // sync left its children's removal off the disk, and they go with it.
    const std::map<std::string, uint64_t> left = std::move(it->second.dentries);
    f.nodes.erase(it);
    for (const auto& [name, child] : left) {
      --f.nodes.at(child).dlinks;
      MaybeFree(f, child);
    }
  }

  // Makes one pending op durable. The durable entry (dir1, name1) goes and (dir2, name2) names the
  // node, replacing whatever it named durably. Then the op's refs are dropped and every node that
  // lost something is freed if nothing else holds it.
  void Apply(FileSystem& f, const EntryOp& op) {
    std::vector<uint64_t> gone;
    if (op.dir1) {
      Node& d = f.nodes.at(op.dir1);
      auto it = d.dentries.find(op.name1);
      // Removing a durable entry that a dropped sync already kept off the disk finds nothing, and
      // that is not an error.
      if (it != d.dentries.end()) {
        --f.nodes.at(it->second).dlinks;
        gone.push_back(it->second);
        d.dentries.erase(it);
      }
    }
    if (op.dir2) {
      uint64_t& slot = f.nodes.at(op.dir2).dentries[op.name2];
      // A rename or link over an existing durable name: the old node loses that durable link.
      if (slot) {
        --f.nodes.at(slot).dlinks;
        gone.push_back(slot);
      }
      slot = op.node;
      ++f.nodes.at(op.node).dlinks;
    }
    // The dirs and node are also candidates for freeing: a file unlinked now whose removal just
    // became durable goes here.
    for (uint64_t id : {op.dir1, op.dir2, op.node}) {
      if (id == 0) continue;
      --f.nodes.at(id).refs;
      gone.push_back(id);
    }
    // Freed only after every count has changed, so a node moved within one op is not freed midway.
    for (uint64_t id : gone) MaybeFree(f, id);
  }

  // Entry changes of the folders in `lasting` last at once.
  void KeepLasting() {
    // Paths are resolved now, so a lasting folder that was moved or removed is skipped until its
    // path resolves to a folder again.
    for (const std::string& folder : lasting) {
      const Path p = Parse(folder);
      Ref r;
      if (p.kind != Kind::kModel || Resolve(p, &r) != 0 || !Get(r)->folder) continue;
      SyncFolder(fss[r.fs], r.id);
    }
  }

  // The entry operations that touched `dir`, and the earlier ones on the
  // same entries (so no name comes back that a later operation took away),
  // become durable in the order they were made; or, `drop`, never will.
  void SyncFolder(FileSystem& f, uint64_t dir, bool drop = false) {
    // Example: create X/a, then rename X/a to Y/b, then sync Y. The scan from the end takes the
    // rename, since its dir2 is Y, and records (X, a) and (Y, b). The earlier create has dir2 X
    // and name a, so it is taken too, and applying both in order leaves only Y/b durable. Without
    // pulling in the create, a later sync of X would bring X/a back.
    std::set<std::pair<uint64_t, std::string>> keys;
    std::vector<bool> take(f.pending.size());
    bool any = false;
    // Backwards, so `keys` already holds every entry a later taken op touched when an earlier op
    // is looked at.
    for (std::size_t i = f.pending.size(); i-- > 0;) {
      const EntryOp& op = f.pending[i];
      if (op.dir1 != dir && op.dir2 != dir && !(op.dir1 && keys.count({op.dir1, op.name1})) &&
          !(op.dir2 && keys.count({op.dir2, op.name2})))
        continue;
      take[i] = any = true;
      if (op.dir1) keys.emplace(op.dir1, op.name1);
      if (op.dir2) keys.emplace(op.dir2, op.name2);
    }
    // A sync with nothing pending for the folder leaves `pending` as it is.
    if (!any) return;
    std::vector<EntryOp> ops = std::move(f.pending);
    f.pending.clear();
    // Taken ops are applied (or, with `drop`, forgotten) in the order they were made; the rest go
    // back to `pending` in theirs.
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (!take[i])
        f.pending.push_back(std::move(ops[i]));
      else if (drop)
        Forget(f, ops[i]);
      else
        Apply(f, ops[i]);
    }
  }

  // An entry operation that will never be durable lets go of its nodes.
  void Forget(FileSystem& f, const EntryOp& op) {
    // Refs are dropped for all three first, then each is checked, so a node named twice by one op
    // is not freed while still counted.
    for (uint64_t id : {op.dir1, op.dir2, op.node})
      if (id) --f.nodes.at(id).refs;
    for (uint64_t id : {op.dir1, op.dir2, op.node}) MaybeFree(f, id);
  }

  // Bytes [from, to) of file `n` were written.
  static void Dirty(Node& n, uint64_t from, uint64_t to) {
    if (from >= to) return;
    // Merges [from, to) with every range it touches. With dirty {0:10, 20:30}, Dirty(5, 25) starts
    // at the 0:10 range because 10 >= 5, swallows 0:10 and 20:30, and leaves {0:30}.
    auto it = n.dirty.upper_bound(from);
    if (it != n.dirty.begin() && std::prev(it)->second >= from) from = (--it)->first;
    for (; it != n.dirty.end() && it->first <= to; it = n.dirty.erase(it))
      to = std::max(to, it->second);
    n.dirty[from] = to;
  }

  // File `n` gets length `size`; the zeros past its old end count as written.
  static void Resize(Node& n, uint64_t size) {
    // The length change is always recorded. Only growth marks bytes dirty: the new zeros must
    // reach the disk with the length.
    const uint64_t old = n.data.size();
    if (size == old) return;
    n.data.resize(std::size_t(size), '\0');
    n.length_dirty = true;
    if (size > old) {
      Dirty(n, old, size);
      return;
    }
    // Shrinking drops every range starting at or past the new end and cuts the last one left. With
    // {0:10, 20:30} and size 15 this leaves {0:10}; with size 5 it leaves {0:5}.
    n.dirty.erase(n.dirty.lower_bound(size), n.dirty.end());
    if (!n.dirty.empty()) {
      uint64_t& end = std::prev(n.dirty.end())->second;
      end = std::min(end, size);
    }
  }

  // What was written to file `n` since its last sync that worked becomes
  // durable: its length if that changed, and the bytes written within the
  // durable length.
  static void SyncFile(Node& n) {
    // The durable length follows the current one only when it changed. A dropped sync clears
    // `length_dirty`, so the old durable length stays.
    if (n.length_dirty) n.ddata.resize(n.data.size(), '\0');
    for (const auto& [from, to] : n.dirty) {
      // Ranges are sorted by start, so once one starts past the durable length, all later ones do
      // too; bytes written there do not last.
      if (from >= n.ddata.size()) break;
      const uint64_t end = std::min<uint64_t>(to, n.ddata.size());
      n.ddata.replace(from, end - from, n.data, from, end - from);
    }
    n.dirty.clear();
    n.length_dirty = false;
  }

  // The file system becomes what it holds durably (after `loss`). Every
  // descriptor on it must be stale already.
  void Settle(FileSystem& f, Loss loss) {
    // kNone is a clean unmount: everything current becomes durable first, so the rebuild below
    // keeps all of it.
    if (loss == Loss::kNone) {
      for (auto& [id, n] : f.nodes) {
        n.dentries = n.entries;
        n.ddata = n.data;
        n.dmode = n.mode;
      }
    }
    // Keeps only what durable entries reach from the root. A file opened but no longer named
    // durably goes, which is why every descriptor must already be stale.
    std::unordered_set<uint64_t> reached{f.root};
    std::vector<uint64_t> todo{f.root};
    f.nodes.at(f.root).parent = 0;
    while (!todo.empty()) {
      const uint64_t id = todo.back();
      todo.pop_back();
      for (const auto& [name, child] : f.nodes.at(id).dentries) {
        if (!reached.insert(child).second) continue;
        Node& c = f.nodes.at(child);
        if (!c.folder) continue;
        c.parent = id;
        todo.push_back(child);
      }
    }
    // Erasing the unreached nodes drops their pending refs with them; `pending` is cleared below.
    for (auto it = f.nodes.begin(); it != f.nodes.end();)
      it = reached.count(it->first) ? std::next(it) : f.nodes.erase(it);
    for (auto& [id, n] : f.nodes) {
      n.entries = n.dentries;
      n.mode = n.dmode;
      n.dirty.clear();
      n.length_dirty = false;
      if (!n.folder) {
        // Its length reached the disk, the bytes beyond what a sync covered did not.
        if (loss == Loss::kTorn && n.data.size() > n.ddata.size())
          n.ddata.resize(n.data.size(), '\0');
        n.data = n.ddata;
      }
      // Every count is rebuilt from the kept tree: no descriptors remain and no ops are pending.
      n.links = n.dlinks = n.opens = n.refs = 0;
    }
    // After the rebuild, current and durable entries are the same, so each name counts once for
    // both links and dlinks.
    for (auto& [id, n] : f.nodes)
      for (const auto& [name, child] : n.entries) {
        Node& c = f.nodes.at(child);
        ++c.links;
        ++c.dlinks;
      }
    // Pending ops not made durable are lost, and their refs went with the counts above.
    f.pending.clear();
  }

  // Inode numbers from 1 in a walk of the tree in name order (a fresh tmpfs).
  void Renumber(FileSystem& f) {
    // Depth first from the root, so the root gets 1. A folder's children are pushed in reverse so
    // the smallest name is numbered first.
    uint64_t next = 1;
    std::unordered_set<uint64_t> seen;
    std::vector<uint64_t> todo{f.root};
    while (!todo.empty()) {
      const uint64_t id = todo.back();
      todo.pop_back();
      // A file with two names is reached twice and keeps the number its first name gave it.
      if (!seen.insert(id).second) continue;
      Node& n = f.nodes.at(id);
      n.ino = next++;
      for (auto it = n.entries.rbegin(); it != n.entries.rend(); ++it) todo.push_back(it->second);
    }
    f.next_ino = next;
  }

  // ------------------------------------------------------------------ layout

  uint64_t NewDev() { return makedev(4000, next_dev++); }

  void NewTag(FileSystem& f) {
    // Unique tags come from a new number per mount ("u3", "u4", ...). Reused tags take a number
    // the first time this file system mounts and keep it: "m2" at every mount of it.
    if (f.tags == Tags::kUnique) {
      f.tag = "u" + std::to_string(++next_mount);
      return;
    }
    if (f.last_m == 0) f.last_m = ++next_mount;
    f.tag = "m" + std::to_string(f.last_m);
  }

  // Returns the new file system's number. Its root is the first node, so its ino is 1, and it is
  // mounted nowhere until Mount.
  int NewFileSystem(Tags tags) {
    FileSystem f;
    f.dev = NewDev();
    f.tags = tags;
    f.root = next_id++;
    Node& root = f.nodes[f.root];
    root.ino = f.next_ino++;
    root.folder = true;
    root.mode = root.dmode = 0755;
    root.born = clock;
    fss.push_back(std::move(f));
    return int(fss.size()) - 1;
  }

  // The mount counter rises and a tag is given, so descriptors opened through an earlier mount are
  // told apart by MountOf and MountTag.
  void MountOn(int fs, Ref at) {
    FileSystem& f = fss[fs];
    mounts[at] = fs;
    f.on = at;
    f.mounted = true;
    ++f.mount;
    f.lingering.reset();  // the new mount shares the file system, as it is
    NewTag(f);
  }

  // The file system whose root `at` shows, when it may be unmounted; else an errno.
  int Unmountable(const std::string& at, int* fs) const {
    // Only the root of a file system other than fs 0, reached through its mount point, may be
    // unmounted. Any other path is EINVAL.
    const Path p = Parse(at);
    if (p.kind != Kind::kModel) return EINVAL;
    Ref r;
    if (int e = Resolve(p, &r)) return e;
    if (r.fs == 0 || r.id != fss[r.fs].root) return EINVAL;
    // Something mounted on one of its folders would be cut off from every path.
    for (const auto& [on, mounted] : mounts)
      if (on.fs == r.fs) return EBUSY;
    *fs = r.fs;
    return 0;
  }

  // File system `fs` leaves the folder it is mounted on.
  void Detach(int fs) {
    // Only the mount goes: nodes, pending ops, descriptors and watches stay until Shutdown.
    FileSystem& f = fss[fs];
    mounts.erase(f.on);
    f.mounted = false;
    f.tag.clear();
  }

  void Unmount(int fs, Loss loss) {
    // Detaches first if still mounted, then shuts the file system down at once with `loss`.
    if (fss[fs].mounted) Detach(fs);
    Shutdown(fs, loss);
  }

  // A lazy unmount whose last descriptor is closed goes through.
  void MaybeShutdown(int fs) {
    // Runs only for a file system that was detached lazily. Any open descriptor on it that is not
    // stale keeps it alive.
    const FileSystem& f = fss[fs];
    if (f.mounted || !f.lingering) return;
    for (const auto& [fd, d] : descs)
      if (d.kind == Desc::Kind::kNode && !d.stale && d.ref.fs == fs) return;
    Shutdown(fs, *f.lingering);
  }

  // File system `fs`, mounted nowhere, is let go of: its watches hear so,
  // its descriptors go stale, and it keeps what `loss` leaves.
  void Shutdown(int fs, Loss loss) {
    // Watches are collected first because queueing does not change them. Then every IN_UNMOUNT is
    // queued before any IN_IGNORED, and the watches are erased with the latter.
    FileSystem& f = fss[fs];
    std::vector<std::pair<int, int>> gone;  // (instance, wd)
    for (int in : instances)
      for (const auto& [wd, w] : descs.at(in).watches)
        if (w.ref.fs == fs) gone.emplace_back(in, wd);
    // As the kernel: every IN_UNMOUNT, then the IN_IGNORED of each mark.
    for (const auto& [in, wd] : gone) Queue(in, wd, IN_UNMOUNT | IN_ISDIR, 0, "");
    for (const auto& [in, wd] : gone) {
      Queue(in, wd, IN_IGNORED, 0, "");
      descs.at(in).watches.erase(wd);
    }
    // Every node descriptor on it goes stale before Settle, which erases nodes and zeroes `opens`.
    for (auto& [fd, d] : descs)
      if (d.kind == Desc::Kind::kNode && d.ref.fs == fs) GoStale(d);
    Settle(f, loss);
    // Whatever was lingering is over once the file system has been rebuilt.
    f.lingering.reset();
  }

  void GoStale(Desc& d) {
    // A stale descriptor keeps its fd number, and Close still frees it.
    d.stale = true;
    d.lock = 0;  // nothing can be done with it: it holds nothing back
  }

  // ------------------------------------------------------------------ inotify

  void Queue(int in, int wd, uint32_t mask, uint32_t cookie, const std::string& name) {
    // Queues one event for instance `in` and records it in `events` whatever happens to it.
    Desc& d = descs.at(in);
    Event e;
    // Taken before the push, so seq is the event's index plus one.
    e.seq = events.size() + 1;
    e.instance = in;
    e.wd = wd;
    e.mask = mask;
    e.cookie = cookie;
    e.name = name;
    // A full queue keeps nothing new: the event is recorded as dropped, and one IN_Q_OVERFLOW with
    // wd -1 is queued unless one already waits.
    if (d.full) {
      e.fate = Event::Fate::kDropped;
      events.push_back(std::move(e));
      // As the kernel: the overflow goes beyond the bound, once.
      if (d.overflow_queued) return;
      Event o;
      o.seq = events.size() + 1;
      o.instance = in;
      o.wd = -1;
      o.mask = IN_Q_OVERFLOW;
      d.queue.push_back(events.size());
      events.push_back(std::move(o));
      d.overflow_queued = true;
      return;
    }
    d.queue.push_back(events.size());
    events.push_back(std::move(e));
  }

  // An event about `ref` (an entry of it when `name` is given) to each
  // watch of it whose mask asks for it.
  void Notify(Ref ref, uint32_t mask, const std::string& name, uint32_t cookie = 0) {
    // Matching looks only at the IN_ALL_EVENTS bits, so IN_ISDIR in `mask` neither matches nor
    // blocks. A one-shot watch gets its event, then an IN_IGNORED, and goes.
    for (int in : instances) {
      Desc& d = descs.at(in);
      for (auto it = d.watches.begin(); it != d.watches.end();) {
        const int wd = it->first;
        const Watch& w = it->second;
        if (!(w.ref == ref) || (w.mask & mask & IN_ALL_EVENTS) == 0) {
          ++it;
          continue;
        }
        Queue(in, wd, mask, cookie, name);
        if (w.mask & IN_ONESHOT) {
          Queue(in, wd, IN_IGNORED, 0, "");
          it = d.watches.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // The watches of `ref` go (a folder removed).
  void Ignore(Ref ref) {
    // Each watch of `ref` in every instance gets IN_IGNORED and goes.
    for (int in : instances) {
      Desc& d = descs.at(in);
      for (auto it = d.watches.begin(); it != d.watches.end();) {
        if (!(it->second.ref == ref)) {
          ++it;
          continue;
        }
        Queue(in, it->first, IN_IGNORED, 0, "");
        it = d.watches.erase(it);
      }
    }
  }

  long ReadEvents(Desc& d, char* buf, std::size_t n) {
    std::size_t at = 0;
    while (!d.queue.empty()) {
      Event& e = events[d.queue.front()];
      // The name is padded with at least one NUL to a multiple of 16: "a.txt" (5 bytes) gives (5 +
      // 1 + 15) / 16 * 16 = 16. An event with no name has len 0.
      const uint32_t len = e.name.empty() ? 0 : uint32_t((e.name.size() + 1 + 15) / 16 * 16);
      const std::size_t need = sizeof(inotify_event) + len;
      // Stops at the first event that does not fit; it stays queued for the next read.
      if (at + need > n) break;
      const int32_t wd = e.wd;
      std::memcpy(buf + at + offsetof(inotify_event, wd), &wd, sizeof wd);
      std::memcpy(buf + at + offsetof(inotify_event, mask), &e.mask, sizeof e.mask);
      std::memcpy(buf + at + offsetof(inotify_event, cookie), &e.cookie, sizeof e.cookie);
      std::memcpy(buf + at + offsetof(inotify_event, len), &len, sizeof len);
      std::memset(buf + at + sizeof(inotify_event), 0, len);
      std::memcpy(buf + at + sizeof(inotify_event), e.name.data(), e.name.size());
      at += need;
      e.fate = Event::Fate::kRead;
      if (e.mask & IN_Q_OVERFLOW) d.overflow_queued = false;
      d.queue.pop_front();
    }
    // Nothing read: EAGAIN when nothing waits, as a non-blocking read, and EINVAL when the buffer
    // is too small for the first event.
    if (at == 0) return Err(d.queue.empty() ? EAGAIN : EINVAL);
    // Any read that returns events clears `full`, so new events queue again.
    d.full = false;  // what was read made room
    return long(at);
  }

  // ------------------------------------------------------------ descriptors

  // The descriptor `fd`, in use: EBADF, EIO.
  long Use(int fd, Desc** out) {
    // Frozen wins over every other check. A stale descriptor fails with EIO, as a descriptor on a
    // vanished device would.
    if (frozen) return Err(EIO);
    auto it = descs.find(fd);
    if (it == descs.end()) return Err(EBADF);
    if (it->second.stale) return Err(EIO);
    *out = &it->second;
    return 0;
  }

  int NewFd(Desc d) {
    // Numbers only grow, so a closed descriptor's number never names another.
    const int fd = next_fd++;
    descs.emplace(fd, std::move(d));
    return fd;
  }

  // Only device, inode number, mode, link count, size and blocks are filled; the rest stays zero.
  void Fill(Ref r, struct stat* st) const {
    const Node& n = *Get(r);
    std::memset(st, 0, sizeof *st);
    st->st_dev = fss[r.fs].dev;
    st->st_ino = n.ino;
    st->st_mode = (n.folder ? S_IFDIR : S_IFREG) | n.mode;
    if (n.folder) {
      // A removed folder shows 0 links. A linked one shows 2 plus one for each child folder;
      // folders always report size 4096.
      nlink_t links = n.links ? 2 : 0;
      for (const auto& [name, child] : n.entries)
        if (Get({r.fs, child})->folder) ++links;
      st->st_nlink = links;
      st->st_size = 4096;
    } else {
      st->st_nlink = nlink_t(n.links);
      st->st_size = off_t(n.data.size());
    }
    st->st_blksize = 4096;
    st->st_blocks = blkcnt_t((st->st_size + 511) / 512);
  }

  // A new file or folder at `e` (not there).
  Ref Create(const Entry& e, bool folder, mode_t mode) {
    // The node is named now and its mode is durable at once. Its entry lasts only once a sync
    // makes the recorded op durable.
    FileSystem& f = fss[e.dir.fs];
    const uint64_t id = next_id++;
    Node& n = f.nodes[id];
    n.ino = f.next_ino++;
    n.folder = folder;
    n.mode = n.dmode = mode & 07777;
    n.links = 1;
    n.born = clock;
    if (folder) n.parent = e.dir.id;
    f.nodes.at(e.dir.id).entries[e.name] = id;
    Record(f, {0, "", e.dir.id, e.name, id});
    Notify(e.dir, IN_CREATE | (folder ? IN_ISDIR : 0), e.name);
    return {e.dir.fs, id};
  }

  // ------------------------------------------------------------------ calls

  long Open(const Path& p, int flags, mode_t mode) {
    // The boot id's text is fixed at open, so a read after a power cut still shows the boot it was
    // opened in.
    if (frozen) return Err(EIO);
    const int acc = flags & O_ACCMODE;
    if (acc == O_ACCMODE) return Err(EINVAL);
    Desc d;
    d.path = p.norm;
    d.readable = acc != O_WRONLY;
    d.writable = acc != O_RDONLY;
    d.append = flags & O_APPEND;
    if (p.kind == Kind::kBootId) {
      // The boot id is read-only, as its real file is.
      if (d.writable || (flags & (O_CREAT | O_TRUNC))) return Err(EACCES);
      d.kind = Desc::Kind::kBootId;
      d.text = boot_id + "\n";
      return NewFd(std::move(d));
    }
    if (denied.count(p.norm)) return Err(EACCES);
    Entry e;
    if (int err = Locate(p, &e)) return Err(err);
    Ref r;
    // The root path has no entry: it opens the model root, whatever is mounted on it.
    if (p.names.empty()) {
      r = Root();
    } else if (e.id == 0) {
      // Only a missing entry may be created. The new file is opened straight away, skipping the
      // checks below on existing files.
      if (!(flags & O_CREAT)) return Err(ENOENT);
      if (flags & O_DIRECTORY) return Err(EINVAL);
      if (p.slash) return Err(EISDIR);
      if (fss[e.dir.fs].full) return Err(ENOSPC);
      r = Create(e, false, mode);
      return Opened(std::move(d), r);
    } else {
      // An existing name that is a mount point opens the mounted root.
      r = Top({e.dir.fs, e.id});
    }
    // Checked after the lookup, so O_CREAT|O_EXCL on the root or an existing name fails with
    // EEXIST.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return Err(EEXIST);
    Node& n = *Get(r);
    if (n.folder) {
      // A folder opens read-only, without O_TRUNC or O_CREAT.
      if (d.writable || (flags & (O_TRUNC | O_CREAT))) return Err(EISDIR);
    } else {
      if (flags & O_DIRECTORY) return Err(ENOTDIR);
      // Truncation is an ordinary length change: it stays current until a sync that works.
      if (flags & O_TRUNC) Resize(n, 0);
    }
    return Opened(std::move(d), r);
  }

  // Remembers which mount the node was opened through and that mount's tag, for MountOf and
  // MountTag to compare later.
  long Opened(Desc d, Ref r) {
    d.ref = r;
    d.mount = fss[r.fs].mount;
    d.tag = fss[r.fs].tag;
    ++Get(r)->opens;
    return NewFd(std::move(d));
  }

  // Closing works on stale descriptors too, and no checks on frozen are made here.
  long Close(int fd) {
    auto it = descs.find(fd);
    if (it == descs.end()) return Err(EBADF);
    Desc& d = it->second;
    // A stale descriptor's node counts were already reset by Settle and the node may be gone, so
    // only a live one gives back its open.
    const int fs = d.kind == Desc::Kind::kNode && !d.stale ? d.ref.fs : -1;
    if (fs >= 0) {
      --Get(d.ref)->opens;
      MaybeFree(fss[fs], d.ref.id);
    }
    // An inotify instance stops getting events once closed; for other descriptors this does
    // nothing.
    instances.erase(fd);
    descs.erase(it);
    // Runs after the descriptor is erased, so a lazily detached file system whose last descriptor
    // this was shuts down now.
    if (fs >= 0) MaybeShutdown(fs);
    return 0;
  }

  // The boot id's text and a file's bytes are read alike. An offset at or past the end reads 0
  // bytes.
  long ReadAt(Desc& d, char* buf, std::size_t n, uint64_t offset) {
    const std::string* bytes = &d.text;
    if (d.kind == Desc::Kind::kNode) {
      if (!d.readable) return Err(EBADF);
      const Node& node = *Get(d.ref);
      if (node.folder) return Err(EISDIR);
      bytes = &node.data;
    }
    if (offset >= bytes->size()) return 0;
    const std::size_t got = std::min<std::size_t>(n, bytes->size() - offset);
    std::memcpy(buf, bytes->data() + offset, got);
    return long(got);
  }

  long Read(int fd, void* buf, std::size_t n) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    // An inotify read takes whole events from the queue, not bytes at an offset.
    if (d->kind == Desc::Kind::kInotify) return ReadEvents(*d, static_cast<char*>(buf), n);
    const long got = ReadAt(*d, static_cast<char*>(buf), n, d->offset);
    if (got > 0) d->offset += uint64_t(got);
    return got;
  }

  long Pread(int fd, void* buf, std::size_t n, off_t offset) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    if (d->kind == Desc::Kind::kInotify) return Err(ESPIPE);
    if (offset < 0) return Err(EINVAL);
    return ReadAt(*d, static_cast<char*>(buf), n, uint64_t(offset));
  }

  // Zero bytes succeeds without touching the file or the offset, even when the drive is full.
  long Write(int fd, const void* buf, std::size_t n) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    if (d->kind == Desc::Kind::kInotify) return Err(EINVAL);
    if (d->kind != Desc::Kind::kNode || !d->writable) return Err(EBADF);
    Node& node = *Get(d->ref);
    if (n == 0) return 0;
    // O_APPEND writes at the current end, whatever the offset says.
    const uint64_t at = d->append ? node.data.size() : d->offset;
    // Only growth needs space: on a full drive a write within the current length still works, and
    // one past the end fails with ENOSPC and changes nothing.
    if (at + n > node.data.size()) {
      if (fss[d->ref.fs].full) return Err(ENOSPC);
      Resize(node, at + n);
    }
    std::memcpy(node.data.data() + at, buf, n);
    Dirty(node, at, at + n);
    d->offset = at + n;
    return long(n);
  }

  // SEEK_END on a folder counts from 0. A result below 0 is EINVAL and leaves the offset.
  long Lseek(int fd, off_t offset, int whence) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    if (d->kind == Desc::Kind::kInotify) return Err(ESPIPE);
    off_t base;
    switch (whence) {
      case SEEK_SET:
        base = 0;
        break;
      case SEEK_CUR:
        base = off_t(d->offset);
        break;
      case SEEK_END:
        if (d->kind == Desc::Kind::kBootId) {
          base = off_t(d->text.size());
        } else {
          const Node& n = *Get(d->ref);
          base = n.folder ? 0 : off_t(n.data.size());
        }
        break;
      default:
        return Err(EINVAL);
    }
    if (base + offset < 0) return Err(EINVAL);
    d->offset = uint64_t(base + offset);
    return long(d->offset);
  }

  // Serves both Fsync and Fdatasync. A folder sync makes its pending entry ops durable; a file
  // sync makes its bytes and length durable.
  long Sync(int fd) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    if (d->kind != Desc::Kind::kNode) return Err(EINVAL);
    Node& n = *Get(d->ref);
    // A failing sync returns its error. With `drop_failed` it also throws away what it would have
    // covered: the folder's ops are forgotten, the file's dirty ranges cleared, its bytes left as
    // they are, so a later sync that works no longer makes them durable.
    if (const int e = SyncError(d->path, n.folder)) {
      if (drop_failed && n.folder) SyncFolder(fss[d->ref.fs], d->ref.id, true);
      if (drop_failed && !n.folder) {
        n.dirty.clear();
        n.length_dirty = false;
      }
      return Err(e);
    }
    if (n.folder)
      SyncFolder(fss[d->ref.fs], d->ref.id);
    else
      SyncFile(n);
    // The mode lasts with any sync that works, file or folder.
    n.dmode = n.mode;
    return 0;
  }

  // The error a sync of a descriptor opened with `path` fails with, or 0.
  int SyncError(const std::string& path, bool folder) const {
    // The exact-folder rule is asked first and only for folders; files, and folders without one,
    // get the nearest failing ancestor.
    if (folder) {
      auto failing = failing_syncs.find(path);
      if (failing != failing_syncs.end()) return failing->second;
    }
    std::size_t nearest = 0;
    int error = 0;
    // The longest match wins. With {"/m": EIO, "/m/d": EINVAL}, "/m/d/f" gets EINVAL. "/md"
    // matches neither, since the next character after "/m" must be '/'.
    for (const auto& [below, e] : failing_below) {
      const bool under = below == "/" || path == below ||
                         (path.compare(0, below.size(), below) == 0 && path[below.size()] == '/');
      if (under && below.size() >= nearest) {
        nearest = below.size();
        error = e;
      }
    }
    return error;
  }

  // Only a writable file may change length. Growth on a full drive fails with ENOSPC; shrinking
  // always succeeds.
  long Ftruncate(int fd, off_t length) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    if (length < 0 || d->kind != Desc::Kind::kNode || !d->writable) return Err(EINVAL);
    Node& n = *Get(d->ref);
    if (n.folder) return Err(EINVAL);
    if (uint64_t(length) > n.data.size() && fss[d->ref.fs].full) return Err(ENOSPC);
    Resize(n, uint64_t(length));
    return 0;
  }

  // Changes the current mode only; Sync or a clean unmount makes it durable.
  long Fchmod(int fd, mode_t mode) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    if (d->kind != Desc::Kind::kNode) return Err(EPERM);
    Get(d->ref)->mode = mode & 07777;
    return 0;
  }

  // Boot id and inotify descriptors get fixed values: inode 1 and one link, the boot id as a
  // read-only regular file.
  long Fstat(int fd, struct stat* st) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    if (d->kind == Desc::Kind::kNode) {
      Fill(d->ref, st);
      return 0;
    }
    std::memset(st, 0, sizeof *st);
    st->st_ino = 1;
    st->st_nlink = 1;
    st->st_mode = d->kind == Desc::Kind::kBootId ? S_IFREG | 0444 : 0600;
    return 0;
  }

  // A conflict fails at once with EWOULDBLOCK, with or without LOCK_NB.
  long Flock(int fd, int operation) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    const int op = operation & ~LOCK_NB;
    if (op != LOCK_SH && op != LOCK_EX && op != LOCK_UN) return Err(EINVAL);
    if (d->kind != Desc::Kind::kNode) return Err(EINVAL);
    // Unlocking, or asking again for the lock already held, needs no check of others.
    if (op == LOCK_UN || d->lock == op) {
      d->lock = op == LOCK_UN ? 0 : op;
      return 0;
    }
    // As the kernel's: a conversion lets the old lock go first, and it
    // stays gone when the new one cannot be had.
    d->lock = 0;
    // Only live descriptors of the same node count. Two shared locks go together; an exclusive one
    // on either side conflicts.
    for (const auto& [other, o] : descs)
      if (other != fd && o.kind == Desc::Kind::kNode && !o.stale && o.lock && o.ref == d->ref &&
          (op == LOCK_EX || o.lock == LOCK_EX))
        return Err(EWOULDBLOCK);
    d->lock = op;
    return 0;
  }

  // Stat and Lstat both come here; the model has no symbolic links.
  long Stat(const Path& p, struct stat* st) {
    if (frozen) return Err(EIO);
    Ref r;
    if (int e = Resolve(p, &r)) return Err(e);
    Fill(r, st);
    return 0;
  }

  long Rename(const Path& from, const Path& to, bool no_replace) {
    if (frozen) return Err(EIO);
    // A path outside the model on either side is a different device: EXDEV.
    if (from.kind != Kind::kModel || to.kind != Kind::kModel) return Err(EXDEV);
    Entry a, b;
    if (int e = Locate(from, &a)) return Err(e);
    // The root has no entry, so dir.fs is -1 and that case is refused below with EBUSY instead.
    if (a.dir.fs >= 0 && a.id == 0) return Err(ENOENT);
    if (int e = Locate(to, &b)) return Err(e);
    if (a.dir.fs < 0 || b.dir.fs < 0) return Err(EBUSY);
    if (a.dir.fs != b.dir.fs) return Err(EXDEV);
    const int fs = a.dir.fs;
    FileSystem& f = fss[fs];
    // A folder something is mounted on cannot be moved.
    if (Mounted({fs, a.id})) return Err(EBUSY);
    const bool folder = f.nodes.at(a.id).folder;
    if (to.slash && !folder) return Err(ENOTDIR);
    if (b.id) {
      if (no_replace) return Err(EEXIST);
      // The same node at both names: as rename(2), nothing happens and no event is queued.
      if (b.id == a.id) return 0;  // two names of one file: nothing to do
      if (Mounted({fs, b.id})) return Err(EBUSY);
      const Node& old = f.nodes.at(b.id);
      if (folder && !old.folder) return Err(ENOTDIR);
      if (!folder && old.folder) return Err(EISDIR);
      // Replacing a folder needs an empty folder, and a file may replace only a file.
      if (old.folder && !old.entries.empty()) return Err(ENOTEMPTY);
    }
    // A folder cannot move into itself or below: the parent chain of the target folder is climbed
    // up to the root, whose parent is 0.
    if (folder)
      for (uint64_t up = b.dir.id; up; up = f.nodes.at(up).parent)
        if (up == a.id) return Err(EINVAL);
    // MOVED_FROM and MOVED_TO share this cookie so a reader can pair them.
    const uint32_t cookie = next_cookie++;
    f.nodes.at(a.dir.id).entries.erase(a.name);
    f.nodes.at(b.dir.id).entries[b.name] = a.id;
    if (folder) f.nodes.at(a.id).parent = b.dir.id;
    bool old_folder = false;
    if (b.id) {
      Node& old = f.nodes.at(b.id);
      --old.links;
      old_folder = old.folder;
    }
    // One op carries both halves, so a sync of either folder makes the whole rename durable.
    Record(f, {a.dir.id, a.name, b.dir.id, b.name, a.id});
    const uint32_t isdir = folder ? IN_ISDIR : 0;
    Notify(a.dir, IN_MOVED_FROM | isdir, a.name, cookie);
    Notify(b.dir, IN_MOVED_TO | isdir, b.name, cookie);
    // The moved folder's own watches hear IN_MOVE_SELF; a replaced folder's hear IN_DELETE_SELF
    // and are then removed.
    if (folder) Notify({fs, a.id}, IN_MOVE_SELF | IN_ISDIR, "");
    if (old_folder) {
      Notify({fs, b.id}, IN_DELETE_SELF | IN_ISDIR, "");
      Ignore({fs, b.id});
    }
    // The replaced node may still be held open or named durably; MaybeFree decides.
    if (b.id) MaybeFree(f, b.id);
    return 0;
  }

  long Link(const Path& from, const Path& to) {
    if (frozen) return Err(EIO);
    if (from.kind != Kind::kModel || to.kind != Kind::kModel) return Err(EXDEV);
    Entry a, b;
    if (int e = Locate(from, &a)) return Err(e);
    // The root cannot be linked from; linking onto the root or an existing name is EEXIST below.
    if (a.dir.fs < 0) return Err(EPERM);
    if (a.id == 0) return Err(ENOENT);
    if (int e = Locate(to, &b)) return Err(e);
    if (b.dir.fs < 0 || b.id) return Err(EEXIST);
    if (a.dir.fs != b.dir.fs) return Err(EXDEV);
    FileSystem& f = fss[a.dir.fs];
    Node& n = f.nodes.at(a.id);
    if (n.folder) return Err(EPERM);
    if (to.slash) return Err(ENOENT);
    if (f.full) return Err(ENOSPC);
    // A second name for the same node: `links` counts both, and the new name is pending like a
    // create.
    ++n.links;
    f.nodes.at(b.dir.id).entries[b.name] = a.id;
    Record(f, {0, "", b.dir.id, b.name, a.id});
    Notify(b.dir, IN_CREATE, b.name);
    return 0;
  }

  long Unlink(const Path& p) {
    if (frozen) return Err(EIO);
    Entry e;
    if (int err = Locate(p, &e)) return Err(err);
    // The root has no entry to remove.
    if (e.dir.fs < 0) return Err(EISDIR);
    if (e.id == 0) return Err(ENOENT);
    FileSystem& f = fss[e.dir.fs];
    Node& n = f.nodes.at(e.id);
    if (n.folder) return Err(EISDIR);
    // An open or durably named file outlives its name; MaybeFree frees it only when nothing holds
    // it.
    --n.links;
    f.nodes.at(e.dir.id).entries.erase(e.name);
    Record(f, {e.dir.id, e.name, 0, "", e.id});
    Notify(e.dir, IN_DELETE, e.name);
    MaybeFree(f, e.id);
    return 0;
  }

  long Rmdir(const Path& p) {
    if (frozen) return Err(EIO);
    Entry e;
    if (int err = Locate(p, &e)) return Err(err);
    // The root cannot be removed, nor a folder something is mounted on.
    if (e.dir.fs < 0) return Err(EBUSY);
    if (e.id == 0) return Err(ENOENT);
    FileSystem& f = fss[e.dir.fs];
    Node& n = f.nodes.at(e.id);
    if (!n.folder) return Err(ENOTDIR);
    if (Mounted({e.dir.fs, e.id})) return Err(EBUSY);
    if (!n.entries.empty()) return Err(ENOTEMPTY);
    --n.links;
    f.nodes.at(e.dir.id).entries.erase(e.name);
    Record(f, {e.dir.id, e.name, 0, "", e.id});
    // As the kernel: the folder's own event, its parent's, then its watches go.
    Notify({e.dir.fs, e.id}, IN_DELETE_SELF | IN_ISDIR, "");
    Notify(e.dir, IN_DELETE | IN_ISDIR, e.name);
    Ignore({e.dir.fs, e.id});
    MaybeFree(f, e.id);
    return 0;
  }

  long Mkdir(const Path& p, mode_t mode) {
    if (frozen) return Err(EIO);
    Entry e;
    if (int err = Locate(p, &e)) return Err(err);
    // The root, or any existing name, is EEXIST.
    if (e.dir.fs < 0 || e.id) return Err(EEXIST);
    if (fss[e.dir.fs].full) return Err(ENOSPC);
    Create(e, true, mode);
    return 0;
  }

  // Below the folder open at `fd` (through the file system it is on, even
  // one no longer mounted anywhere); `rel` names no mount crossing.
  long MkdirAt(int fd, const std::string& rel, mode_t mode) {
    // Walks `rel` from the descriptor's node through current entries without crossing mounts, so
    // it works on a file system mounted nowhere. For "a/b", "a" must exist and be a folder and "b"
    // must not exist.
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    if (d->kind != Desc::Kind::kNode) return Err(ENOTDIR);
    Entry e;
    e.dir = d->ref;
    std::size_t from = 0;
    for (;;) {
      const std::size_t slash = rel.find('/', from);
      const std::string name = rel.substr(from, slash == std::string::npos ? slash : slash - from);
      const Node* dir = Get(e.dir);
      if (!dir->folder) return Err(ENOTDIR);
      // Empty parts, ".", ".." and a trailing '/' are all EINVAL.
      if (name.empty() || name == "." || name == "..") return Err(EINVAL);
      auto it = dir->entries.find(name);
      if (slash == std::string::npos) {
        if (it != dir->entries.end()) return Err(EEXIST);
        e.name = name;
        break;
      }
      if (it == dir->entries.end()) return Err(ENOENT);
      e.dir = {e.dir.fs, it->second};
      from = slash + 1;
    }
    if (fss[e.dir.fs].full) return Err(ENOSPC);
    Create(e, true, mode);
    return 0;
  }

  // The template must end in six 'X'. The counter is shared by all calls and only grows, so no
  // name is tried twice: counter 37 gives "000011", as 37 is 1 * 36 + 1.
  long Mkdtemp(std::string* path) {
    if (frozen) return Err(EIO);
    constexpr std::size_t kX = 6;
    if (path->size() < kX || path->compare(path->size() - kX, kX, "XXXXXX") != 0)
      return Err(EINVAL);
    for (;;) {
      std::string name = path->substr(0, path->size() - kX);
      uint64_t n = next_temp++;
      std::string tail(kX, '0');
      for (std::size_t i = kX; i-- > 0; n /= 36) tail[i] = kTempChars[n % 36];
      name += tail;
      const Path p = Parse(name);
      Entry e;
      if (int err = Locate(p, &e)) return Err(err);
      // A template naming the root itself has no entry to create.
      if (e.dir.fs < 0) return Err(EEXIST);
      // A name already taken is skipped for the next counter value.
      if (e.id) continue;
      if (fss[e.dir.fs].full) return Err(ENOSPC);
      Create(e, true, 0700);
      *path = name;
      return 0;
    }
  }

  // Names come from current entries in name order, whether durable or not.
  long ListDir(const Path& p, std::vector<std::string>* names) {
    names->clear();
    if (frozen) return Err(EIO);
    if (denied.count(p.norm)) return Err(EACCES);
    Ref r;
    if (int e = Resolve(p, &r)) return Err(e);
    const Node& n = *Get(r);
    if (!n.folder) return Err(ENOTDIR);
    for (const auto& [name, id] : n.entries) names->push_back(name);
    return 0;
  }

  // Instances are counted in `instances` so Notify, Ignore, Shutdown and LoseEvents reach them.
  long InotifyInit() {
    if (frozen) return Err(EIO);
    if (watch_limit) return Err(EMFILE);
    Desc d;
    d.kind = Desc::Kind::kInotify;
    const int fd = NewFd(std::move(d));
    instances.insert(fd);
    return fd;
  }

  long AddWatch(int fd, const Path& p, uint32_t mask) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    // Only folders of the model can be watched.
    if (d->kind != Desc::Kind::kInotify || p.kind != Kind::kModel) return Err(EINVAL);
    if ((mask & IN_ALL_EVENTS) == 0 || ((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE)))
      return Err(EINVAL);
    if (denied.count(p.norm)) return Err(EACCES);
    Ref r;
    if (int e = Resolve(p, &r)) return Err(e);
    if (!Get(r)->folder) return Err(ENOTDIR);
    const uint32_t kept = mask & ~(IN_MASK_ADD | IN_MASK_CREATE);
    // A second add for a node already watched changes that watch and returns its wd:
    // IN_MASK_CREATE refuses, IN_MASK_ADD adds bits, otherwise the mask is replaced.
    for (auto& [wd, w] : d->watches) {
      if (!(w.ref == r)) continue;
      if (mask & IN_MASK_CREATE) return Err(EEXIST);
      w.mask = (mask & IN_MASK_ADD) ? w.mask | kept : kept;
      return wd;
    }
    if (watch_limit) return Err(ENOSPC);
    const int wd = d->next_wd++;
    d->watches[wd] = {r, kept};
    return wd;
  }

  long RmWatch(int fd, int wd) {
    Desc* d;
    if (long e = Use(fd, &d)) return e;
    // The removed watch's IN_IGNORED is queued as the kernel does.
    if (d->kind != Desc::Kind::kInotify || d->watches.count(wd) == 0) return Err(EINVAL);
    Queue(fd, wd, IN_IGNORED, 0, "");
    d->watches.erase(wd);
    return 0;
  }

  // ------------------------------------------------------------------ power

  std::string NextBootId() {
    // Formats the boot counter into a new id and loops until it differs from the current one, so
    // every cut shows a new boot.
    for (;;) {
      char buf[40];
      // (Its first part differs too: programs tell boots by it.)
      ++boots;
      std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llx",
                    static_cast<unsigned long long>(boots & 0xffffffffu),
                    static_cast<unsigned long long>(boots));
      if (buf != boot_id) return buf;
    }
  }

  // Every descriptor goes stale and every watch goes without any event, as nothing of the old boot
  // survives.
  void PowerCut(bool torn) {
    for (auto& [fd, d] : descs) {
      GoStale(d);
      d.watches.clear();
    }
    instances.clear();
    // Mounted and lazily detached file systems keep only what lasted, torn or not; one already
    // unmounted was rebuilt at its unmount and is left alone.
    for (FileSystem& f : fss) {
      if (f.mounted || f.lingering) Settle(f, torn ? Loss::kTorn : Loss::kDrop);
      f.lingering.reset();
    }
    // A file system whose folder did not last is not mounted again, nor
    // what was mounted within it.
    for (bool changed = true; changed;) {
      changed = false;
      for (auto it = mounts.begin(); it != mounts.end();) {
        const Ref on = it->first;
        // A mount stays when its folder survived and the file system holding it is still mounted.
        // Dropping one can orphan another mounted inside it, hence the loop until nothing changes.
        if ((on.fs == 0 || fss[on.fs].mounted) && Get(on) != nullptr) {
          ++it;
          continue;
        }
        FileSystem& f = fss[it->second];
        f.mounted = false;
        f.tag.clear();
        it = mounts.erase(it);
        changed = true;
      }
    }
    // Each remaining mount is a new one: a unique-tag file system gets a new tag, a reused-tag one
    // its old tag again.
    for (FileSystem& f : fss)
      if (f.mounted) NewTag(f);
    // The id the boot id path shows from now.
    boot_id = NextBootId();
  }

  // ---------------------------------------------------------------- looking

  // The files below folder `id`, and below what is mounted on it.
  void Collect(int fs, uint64_t id, const std::string& path, bool hidden,
               std::vector<FileSeen>* out, std::set<int>* seen) const {
    // `seen` lists every file system reached, so AllFiles can find the ones mounted nowhere.
    seen->insert(fs);
    const Node& n = fss[fs].nodes.at(id);
    const auto m = mounts.find({fs, id});
    // Files in a folder that has something mounted on it, and everything below, are hidden under
    // the mount. With a drive mounted at /r/mnt, fs 0's /r/mnt/x is covered and the drive's own
    // files are not.
    const bool covered = hidden || m != mounts.end();
    for (const auto& [name, child] : n.entries) {
      const Node& c = fss[fs].nodes.at(child);
      if (c.folder)
        Collect(fs, child, path + "/" + name, covered, out, seen);
      else
        out->push_back({fs, path + "/" + name, c.data, covered});
    }
    // The mounted file system shows at the same path and is hidden only when the mount point
    // itself is.
    if (m != mounts.end()) Collect(m->second, fss[m->second].root, path, hidden, out, seen);
  }
};

// ------------------------------------------------------------------ layout

ModelFs::ModelFs(std::string root) : root_(Normalize(root)), state_(std::make_unique<State>()) {
  // File system 0 is marked mounted without an entry in `mounts`: it is mounted on nothing and is
  // the model root itself.
  State& s = *state_;
  s.root_parts = Split(root_);
  s.NewFileSystem(Tags::kUnique);
  s.fss[0].mounted = true;
  s.NewTag(s.fss[0]);
  // The machine's own, so a program that looks at it starts in this boot.
  char buf[64] = {};
  // Starts from the machine's own boot id, so a program that compares boot ids sees no reboot
  // before the first PowerCut.
  const int fd = ::open(kBootIdPath, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // Only the 36 characters of the id are kept, not the newline; BootId adds it back.
    if (n >= 36) s.boot_id.assign(buf, 36);
  }
  if (s.boot_id.empty()) s.boot_id = s.NextBootId();
}

ModelFs::~ModelFs() = default;

// Returns the new file system's number; it is not mounted until Mount.
int ModelFs::NewFileSystem(Tags tags) {
  std::lock_guard<std::mutex> lock(mu_);
  return state_->NewFileSystem(tags);
}

// Fails with EINVAL for an unknown number or a path outside the model, EBUSY when the file system
// is already mounted, and ENOTDIR when the path is not a folder; errno is set and nothing changes.
bool ModelFs::Mount(int fs, const std::string& at) {
  std::lock_guard<std::mutex> lock(mu_);
  State& s = *state_;
  int e = 0;
  State::Ref r;
  const State::Path p = s.Parse(at);
  if (fs < 0 || fs >= int(s.fss.size()))
    e = EINVAL;
  else if (s.fss[fs].mounted)
    e = EBUSY;
  else if (p.kind != State::Kind::kModel)
    e = EINVAL;
  else if ((e = s.Resolve(p, &r)) == 0 && !s.Get(r)->folder)
    e = ENOTDIR;
  if (e) {
    errno = e;
    return false;
  }
  s.MountOn(fs, r);
  return true;
}

// Unmounts at once, keeping what `loss` leaves. Descriptors on it go stale and its watches hear
// IN_UNMOUNT then IN_IGNORED.
bool ModelFs::Unmount(const std::string& at, Loss loss) {
  std::lock_guard<std::mutex> lock(mu_);
  int fs = -1;
  if (int e = state_->Unmountable(at, &fs)) {
    errno = e;
    return false;
  }
  state_->Unmount(fs, loss);
  return true;
}

// A lazy unmount: the mount point empties now; the file system goes on through its open
// descriptors and is rebuilt with `loss` when the last one closes, at once if none is open.
bool ModelFs::Detach(const std::string& at, Loss loss) {
  std::lock_guard<std::mutex> lock(mu_);
  State& s = *state_;
  int fs = -1;
  if (int e = s.Unmountable(at, &fs)) {
    errno = e;
    return false;
  }
  s.Detach(fs);
  s.fss[fs].lingering = loss;
  s.MaybeShutdown(fs);
  return true;
}

// Unmounts with `how.loss` and mounts again on the same folder, optionally with inode numbers
// given anew and a new device number.
bool ModelFs::Remount(const std::string& at, const Remounting& how) {
  std::lock_guard<std::mutex> lock(mu_);
  State& s = *state_;
  int fs = -1;
  if (int e = s.Unmountable(at, &fs)) {
    errno = e;
    return false;
  }
  const State::Ref on = s.fss[fs].on;
  s.Unmount(fs, how.loss);
  State::FileSystem& f = s.fss[fs];
  // kReused and kNew renumber from 1; the other choices keep the numbers.
  if (how.numbers == Numbers::kReused || how.numbers == Numbers::kNew) s.Renumber(f);
  // kNew and kNewDevice get a new device number; the other choices keep it.
  if (how.numbers == Numbers::kNew || how.numbers == Numbers::kNewDevice) f.dev = s.NewDev();
  s.MountOn(fs, on);
  return true;
}

void ModelFs::PowerCut(bool torn) {
  std::lock_guard<std::mutex> lock(mu_);
  state_->PowerCut(torn);
}

void ModelFs::SetIdentityKnown(int fs, bool known) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fs >= 0 && fs < int(state_->fss.size())) state_->fss[fs].identity = known;
}

// The newline matches what reading the boot id path returns.
std::string ModelFs::BootId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_->boot_id + "\n";
}

// ------------------------------------------------------------------ faults

void ModelFs::FailFolderSyncs(const std::string& folder, int error) {
  // An error of 0 stops the folder's syncs failing.
  std::lock_guard<std::mutex> lock(mu_);
  if (error)
    state_->failing_syncs[Normalize(folder)] = error;
  else
    state_->failing_syncs.erase(Normalize(folder));
}

// An error of 0 stops syncs below `path` failing.
void ModelFs::FailSyncsBelow(const std::string& path, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (error)
    state_->failing_below[Normalize(path)] = error;
  else
    state_->failing_below.erase(Normalize(path));
}

void ModelFs::SetFailedSyncsDrop(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  state_->drop_failed = on;
}

void ModelFs::SetFull(int fs, bool full) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fs >= 0 && fs < int(state_->fss.size())) state_->fss[fs].full = full;
}

// Turning a folder on also makes its pending entry changes durable at once, as does every later
// entry-changing call.
void ModelFs::SetEntriesLast(const std::string& folder, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string norm = state_->Parse(folder).norm;
  if (on)
    state_->lasting.insert(norm);
  else
    state_->lasting.erase(norm);
  state_->KeepLasting();
}

void ModelFs::Deny(const std::string& path, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (on)
    state_->denied.insert(Normalize(path));
  else
    state_->denied.erase(Normalize(path));
}

void ModelFs::SetWatchLimit(bool reached) {
  std::lock_guard<std::mutex> lock(mu_);
  state_->watch_limit = reached;
}

// Every instance's queue becomes full: the next event queued to each is dropped and an
// IN_Q_OVERFLOW is queued.
void ModelFs::LoseEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int in : state_->instances) state_->descs.at(in).full = true;
}

void ModelFs::SetBefore(std::function<void(const CallInfo&)> before) {
  std::lock_guard<std::mutex> lock(mu_);
  before_ = std::move(before);
}

void ModelFs::SetFail(std::function<int(const CallInfo&)> fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(fail);
}

// While frozen, hooked calls fail with EIO, except Close, which still closes.
void ModelFs::Freeze(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  state_->frozen = on;
}

// ---------------------------------------------------------------- looking

std::optional<std::string> ModelFs::Read(const std::string& path) const {
  // What the file holds now, durable or not; nullopt for a folder or a missing path.
  std::lock_guard<std::mutex> lock(mu_);
  const State::Path p = state_->Parse(path);
  State::Ref r;
  if (p.kind != State::Kind::kModel || state_->Resolve(p, &r) != 0) return std::nullopt;
  const State::Node& n = *state_->Get(r);
  if (n.folder) return std::nullopt;
  return n.data;
}

// What the file would hold after a power cut: walked from its file system's root through durable
// entries by the names after the mount point. With root "/r" and a drive at /r/drive,
// "/r/drive/in/f" walks "in" then "f".
std::optional<std::string> ModelFs::LastingRead(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const State::Path p = state_->Parse(path);
  State::Ref r;
  if (p.kind != State::Kind::kModel || state_->Resolve(p, &r) != 0) return std::nullopt;
  // The names below the root of its file system, walked through what its
  // folders hold durably.
  const State::FileSystem& f = state_->fss[r.fs];
  const std::vector<std::string> point = Split(state_->PathOf({r.fs, f.root}));
  const std::vector<std::string> full = Split(Join(state_->root_parts) + "/" + Join(p.names));
  if (full.size() < point.size()) return std::nullopt;
  uint64_t id = f.root;
  for (std::size_t i = point.size(); i < full.size(); ++i) {
    const State::Node& d = f.nodes.at(id);
    auto it = d.dentries.find(full[i]);
    if (!d.folder || it == d.dentries.end()) return std::nullopt;
    id = it->second;
  }
  // (Another file at the name for good is not this one's lasting.)
  if (id != r.id) return std::nullopt;
  const State::Node& n = f.nodes.at(id);
  if (n.folder) return std::nullopt;
  return n.ddata;
}

// Current entry names, or none when the path is missing or outside the model.
std::vector<std::string> ModelFs::List(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  const State::Path p = state_->Parse(path);
  State::Ref r;
  if (p.kind != State::Kind::kModel || state_->Resolve(p, &r) != 0) return names;
  for (const auto& [name, id] : state_->Get(r)->entries) names.push_back(name);
  return names;
}

bool ModelFs::IsFolder(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const State::Path p = state_->Parse(path);
  State::Ref r;
  return p.kind == State::Kind::kModel && state_->Resolve(p, &r) == 0 && state_->Get(r)->folder;
}

// Every file of every file system, starting from the model root; covered files are flagged as
// hidden under a mount.
std::vector<ModelFs::FileSeen> ModelFs::AllFiles() const {
  std::lock_guard<std::mutex> lock(mu_);
  const State& s = *state_;
  std::vector<FileSeen> out;
  std::set<int> seen;
  s.Collect(0, s.fss[0].root, root_ == "/" ? "" : root_, false, &out, &seen);
  // File systems mounted nowhere are listed under "<fs N>" so their files still show.
  for (int fs = 1; fs < int(s.fss.size()); ++fs)
    if (!seen.count(fs))
      s.Collect(fs, s.fss[fs].root, "<fs " + std::to_string(fs) + ">", false, &out, &seen);
  return out;
}

// True only between a lazy Detach and the shutdown its last close brings.
bool ModelFs::Lingers(int fs) const {
  std::lock_guard<std::mutex> lock(mu_);
  return fs >= 0 && std::size_t(fs) < state_->fss.size() && !state_->fss[fs].mounted &&
         state_->fss[fs].lingering.has_value();
}

uint64_t ModelFs::Device(int fs) const {
  std::lock_guard<std::mutex> lock(mu_);
  return fs >= 0 && fs < int(state_->fss.size()) ? state_->fss[fs].dev : 0;
}

std::string ModelFs::Tag(int fs) const {
  std::lock_guard<std::mutex> lock(mu_);
  return fs >= 0 && fs < int(state_->fss.size()) ? state_->fss[fs].tag : "";
}

// A copy of every event queued so far, dropped ones included.
std::vector<ModelFs::Event> ModelFs::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_->events;
}

// The count of events so far, so a caller can later look only at the events after it.
uint64_t ModelFs::EventMark() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_->events.size();
}

// ---------------------------------------------------------------- the seam

namespace {

template <typename T>
T Ret(long r) {
  // Success passes through; a negative value becomes errno and the call's -1.
  if (r >= 0) return T(r);
  errno = int(-r);
  return T(-1);
}

}  // namespace

// Returns 0 to go on or the errno the call fails with before touching the model.
int ModelFs::Ask(const CallInfo& info) {
  std::function<void(const CallInfo&)> before;
  std::function<int(const CallInfo&)> fail;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_->frozen) return EIO;
    // Calls a hook makes are not asked about, so a hook can use the model without calling itself
    // again.
    if (t_in_hook > 0) return 0;
    // The hooks are copied and called outside the lock, so a hook can call ModelFs methods that
    // take mu_.
    before = before_;
    fail = fail_;
  }
  struct InHook {
    InHook() { ++t_in_hook; }
    ~InHook() { --t_in_hook; }
  } in_hook;
  // `before` always runs first; then a nonzero result from `fail` is the error the call returns.
  if (before) before(info);
  if (fail)
    if (const int e = fail(info)) return e;
  return 0;
}

// Like Ask for calls on a descriptor: the hook sees the path it was opened with. An unknown
// descriptor is EBADF and frozen is EIO.
int ModelFs::AskFd(int fd, const char* op) {
  CallInfo info;
  info.op = op;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_->frozen) return EIO;
    auto it = state_->descs.find(fd);
    if (it == state_->descs.end()) return EBADF;
    info.path = it->second.path;
  }
  return Ask(info);
}

// A relative path or one outside the root is opened for real; one with ".." inside the root is
// EINVAL.
int ModelFs::Open(const std::string& path, int flags, mode_t mode) {
  const State::Path p = state_->Parse(path);
  if (p.kind == State::Kind::kReal) return Fs::Open(path, flags, mode);
  if (p.kind == State::Kind::kBad) return Ret<int>(Err(EINVAL));
  CallInfo info;
  info.op = "Open";
  info.path = p.norm;
  info.flags = flags;
  if (const int e = Ask(info)) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  const long r = state_->Open(p, flags, mode);
  // A file created here in a lasting folder is made durable at once.
  state_->KeepLasting();
  return Ret<int>(r);
}

int ModelFs::Close(int fd) {
  // Numbers below kFirstFd belong to the base Fs.
  if (fd < kFirstFd) return Fs::Close(fd);
  CallInfo info;
  info.op = "Close";
  bool frozen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = state_->descs.find(fd);
    if (it == state_->descs.end()) return Ret<int>(Err(EBADF));
    frozen = state_->frozen;
    info.path = it->second.path;
  }
  // It closes whatever it reports, as close does on Linux.
  const int e = frozen ? 0 : Ask(info);
  std::lock_guard<std::mutex> lock(mu_);
  const long r = state_->Close(fd);
  // The model's own error comes first; else the hook's error is returned after the descriptor is
  // closed anyway.
  return Ret<int>(r < 0 ? r : e ? Err(e) : 0);
}

// Read, Pread, Write, Lseek and the calls below share one shape: real descriptors pass through,
// the hook may fail the call, then the State call runs under the lock.
ssize_t ModelFs::Read(int fd, void* buf, std::size_t n) {
  if (fd < kFirstFd) return Fs::Read(fd, buf, n);
  if (const int e = AskFd(fd, "Read")) return Ret<ssize_t>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<ssize_t>(state_->Read(fd, buf, n));
}

ssize_t ModelFs::Pread(int fd, void* buf, std::size_t n, off_t offset) {
  if (fd < kFirstFd) return Fs::Pread(fd, buf, n, offset);
  if (const int e = AskFd(fd, "Pread")) return Ret<ssize_t>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<ssize_t>(state_->Pread(fd, buf, n, offset));
}

ssize_t ModelFs::Write(int fd, const void* buf, std::size_t n) {
  if (fd < kFirstFd) return Fs::Write(fd, buf, n);
  if (const int e = AskFd(fd, "Write")) return Ret<ssize_t>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<ssize_t>(state_->Write(fd, buf, n));
}

off_t ModelFs::Lseek(int fd, off_t offset, int whence) {
  if (fd < kFirstFd) return Fs::Lseek(fd, offset, whence);
  if (const int e = AskFd(fd, "Lseek")) return Ret<off_t>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<off_t>(state_->Lseek(fd, offset, whence));
}

int ModelFs::Fsync(int fd) {
  if (fd < kFirstFd) return Fs::Fsync(fd);
  if (const int e = AskFd(fd, "Fsync")) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->Sync(fd));
}

// Same as Fsync: the model makes no difference between data and metadata syncs.
int ModelFs::Fdatasync(int fd) {
  if (fd < kFirstFd) return Fs::Fdatasync(fd);
  if (const int e = AskFd(fd, "Fdatasync")) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->Sync(fd));
}

int ModelFs::Ftruncate(int fd, off_t length) {
  if (fd < kFirstFd) return Fs::Ftruncate(fd, length);
  if (const int e = AskFd(fd, "Ftruncate")) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->Ftruncate(fd, length));
}

int ModelFs::Fchmod(int fd, mode_t mode) {
  if (fd < kFirstFd) return Fs::Fchmod(fd, mode);
  if (const int e = AskFd(fd, "Fchmod")) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->Fchmod(fd, mode));
}

int ModelFs::Fstat(int fd, struct stat* st) {
  if (fd < kFirstFd) return Fs::Fstat(fd, st);
  if (const int e = AskFd(fd, "Fstat")) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->Fstat(fd, st));
}

// Any failure (hook, bad or stale descriptor, not a node) reads as 0, as does Births::kNone.
int64_t ModelFs::BirthNs(int fd) {
  if (fd < kFirstFd) return Fs::BirthNs(fd);
  if (AskFd(fd, "BirthNs")) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  State& s = *state_;
  if (s.births == Births::kNone) return 0;
  State::Desc* d = nullptr;
  if (s.Use(fd, &d) != 0 || d->kind != State::Desc::Kind::kNode) return 0;
  // A node keeps its id and the clock it was made at for good: a remount
  // or a power cut keeps them, as a file keeps its birth time on disk.
  if (s.births == Births::kCoarse) return s.Get(d->ref)->born;
  // A fixed base plus the node's id: every node has its own, and a later node a larger one.
  return int64_t(1000000000000) + int64_t(d->ref.id);
}

void ModelFs::SetBirths(Births births) {
  std::lock_guard<std::mutex> lock(mu_);
  state_->births = births;
}

void ModelFs::SetBirthTimes(bool kept) { SetBirths(kept ? Births::kOwn : Births::kNone); }

// Moves the clock one tick; only new nodes' birth times under Births::kCoarse see it.
void ModelFs::TickClock() {
  std::lock_guard<std::mutex> lock(mu_);
  state_->clock += kClockTick;
}

// The tag of the mount the descriptor was opened through, kept even after that mount is gone; ""
// for boot id and inotify descriptors.
std::string ModelFs::MountTag(int fd) {
  if (fd < kFirstFd) return Fs::MountTag(fd);
  if (const int e = AskFd(fd, "MountTag")) {
    errno = e;
    return "";
  }
  std::lock_guard<std::mutex> lock(mu_);
  State::Desc* d;
  if (const long e = state_->Use(fd, &d)) {
    errno = int(-e);
    return "";
  }
  return d->kind == State::Desc::Kind::kNode ? d->tag : "";
}

// ENOENT for inotify descriptors and for a descriptor whose file system is detached or was opened
// through an earlier mount.
int ModelFs::MountOf(int fd, recvfs::Fs::Mount* out) {
  if (fd < kFirstFd) return Fs::MountOf(fd, out);
  if (const int e = AskFd(fd, "MountOf")) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  State& s = *state_;
  State::Desc* d;
  if (const long e = s.Use(fd, &d)) return Ret<int>(e);
  if (d->kind == State::Desc::Kind::kInotify) return Ret<int>(Err(ENOENT));
  if (d->kind == State::Desc::Kind::kBootId) {
    *out = {"/proc", ""};
    return 0;
  }
  const State::FileSystem& f = s.fss[d->ref.fs];
  if (!f.mounted || d->mount != f.mount) return Ret<int>(Err(ENOENT));  // detached
  // The mount point is the path of its file system's root now.
  out->point = s.PathOf({d->ref.fs, f.root});
  // "model:" and the file system number when its identity is known, else empty.
  out->identity = f.identity ? "model:" + std::to_string(d->ref.fs) : "";
  return 0;
}

int ModelFs::Flock(int fd, int operation) {
  if (fd < kFirstFd) return Fs::Flock(fd, operation);
  if (const int e = AskFd(fd, "Flock")) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->Flock(fd, operation));
}

int ModelFs::Stat(const std::string& path, struct stat* st) {
  const State::Path p = state_->Parse(path);
  if (p.kind == State::Kind::kReal || p.kind == State::Kind::kBootId) return Fs::Stat(path, st);
  if (p.kind == State::Kind::kBad) return Ret<int>(Err(EINVAL));
  CallInfo info;
  info.op = "Stat";
  info.path = p.norm;
  if (const int e = Ask(info)) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->Stat(p, st));
}

int ModelFs::Lstat(const std::string& path, struct stat* st) {
  const State::Path p = state_->Parse(path);
  if (p.kind == State::Kind::kReal || p.kind == State::Kind::kBootId) return Fs::Lstat(path, st);
  if (p.kind == State::Kind::kBad) return Ret<int>(Err(EINVAL));
  CallInfo info;
  info.op = "Lstat";
  info.path = p.norm;
  if (const int e = Ask(info)) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->Stat(p, st));  // no symbolic links
}

// Returns false only when neither path is inside the model, so the caller falls back to the base
// Fs. A ".." inside the model on either side is EINVAL; a model path paired with a real one
// reaches State and gets EXDEV.
bool ModelFs::TwoPaths(const char* op, const std::string& from, const std::string& to,
                       int* result) {
  const State::Path a = state_->Parse(from);
  const State::Path b = state_->Parse(to);
  const bool ours_a = a.kind == State::Kind::kModel || a.kind == State::Kind::kBad;
  const bool ours_b = b.kind == State::Kind::kModel || b.kind == State::Kind::kBad;
  if (!ours_a && !ours_b) return false;
  if (a.kind == State::Kind::kBad || b.kind == State::Kind::kBad) {
    *result = Ret<int>(Err(EINVAL));
    return true;
  }
  CallInfo info;
  info.op = op;
  // A relative path has no norm, so the hook sees it as given.
  info.path = a.norm.empty() ? from : a.norm;
  info.to = b.norm.empty() ? to : b.norm;
  if (const int e = Ask(info)) {
    *result = Ret<int>(Err(e));
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  State& s = *state_;
  const std::string name = op;
  // The op name picks the call: "Link" links, the rest rename, and "RenameNoReplace" refuses an
  // existing target.
  const long r = name == "Link" ? s.Link(a, b) : s.Rename(a, b, name == "RenameNoReplace");
  s.KeepLasting();
  *result = Ret<int>(r);
  return true;
}

int ModelFs::Rename(const std::string& from, const std::string& to) {
  int r;
  return TwoPaths("Rename", from, to, &r) ? r : Fs::Rename(from, to);
}

int ModelFs::RenameNoReplace(const std::string& from, const std::string& to) {
  int r;
  return TwoPaths("RenameNoReplace", from, to, &r) ? r : Fs::RenameNoReplace(from, to);
}

int ModelFs::Link(const std::string& from, const std::string& to) {
  int r;
  return TwoPaths("Link", from, to, &r) ? r : Fs::Link(from, to);
}

int ModelFs::Unlink(const std::string& path) {
  const State::Path p = state_->Parse(path);
  if (p.kind == State::Kind::kReal || p.kind == State::Kind::kBootId) return Fs::Unlink(path);
  if (p.kind == State::Kind::kBad) return Ret<int>(Err(EINVAL));
  // Fields in order: op, path, to, flags.
  if (const int e = Ask({"Unlink", p.norm, "", 0})) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  const long r = state_->Unlink(p);
  state_->KeepLasting();
  return Ret<int>(r);
}

int ModelFs::Mkdir(const std::string& path, mode_t mode) {
  const State::Path p = state_->Parse(path);
  if (p.kind == State::Kind::kReal || p.kind == State::Kind::kBootId) return Fs::Mkdir(path, mode);
  if (p.kind == State::Kind::kBad) return Ret<int>(Err(EINVAL));
  if (const int e = Ask({"Mkdir", p.norm, "", 0})) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  const long r = state_->Mkdir(p, mode);
  state_->KeepLasting();
  return Ret<int>(r);
}

// The hook sees op "Mkdir" with the descriptor's path and `path` joined, just as a Mkdir by full
// path.
int ModelFs::MkdirAt(int dir, const std::string& path, mode_t mode) {
  if (dir < kFirstFd) return Fs::MkdirAt(dir, path, mode);
  std::string at;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = state_->descs.find(dir);
    if (it == state_->descs.end()) return Ret<int>(Err(EBADF));
    at = it->second.path;
  }
  // Only a relative path below the descriptor is taken.
  if (path.empty() || path[0] == '/') return Ret<int>(Err(EINVAL));
  if (const int e = Ask({"Mkdir", at + "/" + path, "", 0})) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  const long r = state_->MkdirAt(dir, path, mode);
  state_->KeepLasting();
  return Ret<int>(r);
}

int ModelFs::Rmdir(const std::string& path) {
  const State::Path p = state_->Parse(path);
  if (p.kind == State::Kind::kReal || p.kind == State::Kind::kBootId) return Fs::Rmdir(path);
  if (p.kind == State::Kind::kBad) return Ret<int>(Err(EINVAL));
  if (const int e = Ask({"Rmdir", p.norm, "", 0})) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  const long r = state_->Rmdir(p);
  state_->KeepLasting();
  return Ret<int>(r);
}

int ModelFs::Mkdtemp(std::string* path) {
  const State::Path p = state_->Parse(*path);
  if (p.kind == State::Kind::kReal || p.kind == State::Kind::kBootId) return Fs::Mkdtemp(path);
  if (p.kind == State::Kind::kBad) return Ret<int>(Err(EINVAL));
  if (const int e = Ask({"Mkdtemp", p.norm, "", 0})) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  const long r = state_->Mkdtemp(path);
  state_->KeepLasting();
  return Ret<int>(r);
}

int ModelFs::ListDir(const std::string& folder, std::vector<std::string>* names) {
  const State::Path p = state_->Parse(folder);
  if (p.kind == State::Kind::kReal || p.kind == State::Kind::kBootId)
    return Fs::ListDir(folder, names);
  // Names are cleared for a model path even when the call then fails.
  names->clear();
  if (p.kind == State::Kind::kBad) return Ret<int>(Err(EINVAL));
  if (const int e = Ask({"ListDir", p.norm, "", 0})) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->ListDir(p, names));
}

// Every inotify instance is a model one; real paths cannot be watched through it.
int ModelFs::InotifyInit() {
  if (const int e = Ask({"InotifyInit", "", "", 0})) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->InotifyInit());
}

// A real descriptor passes through; a model instance refuses paths outside the model with EINVAL.
int ModelFs::InotifyAddWatch(int fd, const std::string& path, uint32_t mask) {
  if (fd < kFirstFd) return Fs::InotifyAddWatch(fd, path, mask);
  const State::Path p = state_->Parse(path);
  if (const int e = Ask({"InotifyAddWatch", p.norm.empty() ? path : p.norm, "", 0}))
    return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->AddWatch(fd, p, mask));
}

int ModelFs::InotifyRmWatch(int fd, int wd) {
  if (fd < kFirstFd) return Fs::InotifyRmWatch(fd, wd);
  if (const int e = AskFd(fd, "InotifyRmWatch")) return Ret<int>(Err(e));
  std::lock_guard<std::mutex> lock(mu_);
  return Ret<int>(state_->RmWatch(fd, wd));
}

}  // namespace tesseldesk::testing
