#pragma once
// A model-based test of the received-file spool: sequences of events
// (versions told OK, folder syncs failing, remounts, drives pulled and
// plugged back, readers taking files, kills at every step, stops, starts,
// power cuts, the data folder's own disk failing, other instances and
// programs) are run against the spool on an in-memory file system
// (model_fs.h) as harsh as Linux (birth times coarse or absent, failed
// syncs that drop what they covered), and what a user finds afterwards is
// checked against a model of what terminals were told: every version told
// OK is delivered where a user finds it (the receive folder on its drive,
// what the import job took, a rescue folder the log names), never hidden
// under a mount or left on the system disk; once, unless a copy left the
// program's sight by an event it could not see and the log names the file
// it left; in the order told; nothing is left behind.
//
// Used by the default suite (every short sequence, in shards) and by a
// benchmark program (long random sequences from a seed).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tesseldesk::testing::spoolmodel {

// How the versions of the one destination are stored.
enum class Mode {
  kAppend,     // a page's versions, appended
  kNewName,    // ... each under the next free name
  kOverwrite,  // ... each replacing the last
  kGroup,      // a transfer's files, two replacements of the file stored together
};
const char* ModeName(Mode mode);

// The kernel's mount ids: unique (Linux 6.8 and later) or given again to
// the next mount.
enum class Kernel { kUniqueMountIds, kReusedMountIds };

enum class Ev : uint8_t {
  kVersion,          // a version told OK (a transfer's pair, in kGroup), and stored
  kSyncEio,          // the receive folder's syncs fail with EIO from now
  kSyncEinval,       // ... with EINVAL (no such call there)
  kSyncOk,           // ... work again
  kRemountKept,      // the drive unmounted (what no sync covered gone) and mounted again
  kRemountReused,    // ... its inode numbers given anew from the first
  kRemountNew,       // ... on another device number, numbers given anew
  kRemountTorn,      // ... as kRemountKept, a grown file keeping its length as zeros
  kReplug,           // unmounted cleanly, plugged back as another device
  kRemountAtSync,    // kRemountKept just before the receive folder is next opened as a folder
  kTakeWatched,      // the import job takes the destination's files; a second of the retries
  kTake,             // ... and nothing runs after it
  kFolderAway,       // the receive folder is moved away
  kFolderBack,       // ... and back (where nothing took its name)
  kDriveAway,        // the drive is pulled (what no sync covered gone), its mount point removed
  kDriveBack,        // ... and plugged back
  kLoseEvents,       // the inotify queue overflows
  kNoWatch,          // no inotify watch is to be had from now
  kWatchOk,          // ... watches again
  kKill,             // the current instance is killed
  kKillAfterWrite,   // ... in the next store, after its first write into the receive folder
  kKillAfterRename,  // ... after its rename into the receive folder
  kStop,             // the current instance stops
  kStart,            // the current instance starts (when it is not running)
  kPowerCut,         // the power fails; the machine starts again
  kPowerCutTorn,     // ... a grown file keeping its length as zeros
  kSwitch,           // the next versions go to the other instance (started when needed)
  kRetry,            // the retries of every running instance run
  kTakeAtSync,       // the import job takes the files just before the receive folder's next sync
  kOther,            // a second data folder's program stores a version's bytes (one cut off, else
                     // the last one told)
  kOtherReplace,     // another program renames a file of its own onto the destination
  kPowerCutAtStoreRecord,  // the power fails as the next store's intent is being synced
  kDataEio,                // the data folder's disk fails its syncs (dropping what they covered)
  kDataOk,                 // ... and works again
  kDriveFull,              // the drive is full
  kDriveRoom,              // ... and has room again
  kKillAfterRecord,        // the instance is killed right after its next journal record lasts
  kKillAfterStoreRecord,   // ... after the next store's intent lasts, before the store goes on
  kKillBeforeSync,         // ... right before its next sync of the receive folder
  kLazyAwayAtSync,         // the drive is unmounted lazily just before the folder's next sync
  kEdit,                   // another program edits the destination's file in place
  kRenameAwayBack,         // another program renames the destination's file away and back
  kTakeUnsynced,           // the import job takes the files and does not sync its folder
  kDriveAwayKept,          // the drive is pulled (what no sync covered gone), its mount point left
  kDriveOther,             // the drive is pulled for good, another one plugged in in its place
  kCount,
};
const char* EvName(Ev ev);

// Birth times as file systems give them: each file its own, in ticks that
// files made one after another share, or none.
enum class Births { kOwn, kCoarse, kNone };

struct Config {
  Mode mode = Mode::kAppend;
  Kernel kernel = Kernel::kReusedMountIds;
  Births births = Births::kOwn;
  bool drive_named = true;  // the drive's file system has an identity the system reads
  int names = 1;            // destination names the versions go to in turn (1 or 2)
  int instances = 2;        // the instances a switch goes round (2 or 3)
  bool compact = false;     // the journal is written anew at a very low size
};

// A sequence: the events in order (versions are events too).
using Sequence = std::vector<Ev>;
std::string Describe(const Config& config, const Sequence& seq);

struct Outcome {
  bool ok = true;
  std::string problems;  // one per line, then what happened, the log and the files
};
// On: every run's outcome says what happened, the log and the files, also
// when nothing failed.
void SetVerbose(bool on);

// Runs `seq` from a fresh world, then lifts every fault, stops what runs,
// starts the program and lets its retries run, and checks what was
// delivered. Needs the process set up by World.
Outcome Run(const Config& config, const Sequence& seq);

// The fewest events of `seq` (a failing sequence) that still fail, found by
// dropping events one at a time, and the outcome of that sequence.
Sequence Shrink(const Config& config, Sequence seq, Outcome* outcome);

// Every sequence of `versions` versions with `least` to `most` other events
// of `alphabet` among them (none twice in a row), in a fixed order: `f` for
// each, with its number. Returns how many there are.
uint64_t ForEachSequence(int versions, int least, int most, const std::vector<Ev>& alphabet,
                         const std::function<void(uint64_t, const Sequence&)>& f);

// The sequence `text` describes ("append, mount ids reused: version kill
// ..." as Describe writes it); false when it does not read.
bool Parse(const std::string& text, Config* config, Sequence* seq);

// The kills at every step, with what makes them matter.
std::vector<Ev> KillAlphabet();
// Every event.
std::vector<Ev> FullAlphabet();

// One family of bounded sequences: `versions` versions and `least` to
// `most` events of `alphabet` among them, after `prefix`.
struct Family {
  Config config;
  Sequence prefix;
  int versions = 0, least = 0, most = 0;
  std::vector<Ev> alphabet;
  // The world around each sequence (birth times and the rest but the mode
  // and the kernel) goes round by its number.
  bool vary = false;
};
// The world sequence number `n` of `family` runs in.
Config FamilyConfig(const Family& family, uint64_t n);
// The families the default suite runs: in each same-file mode and for a
// transfer's group, on both kinds of kernel, every event, one or two of
// them, over two versions and one over three, the world around them going
// round; every three of the kills, a failing sync, a reader, a power cut
// and a stop over two versions; and every order of a kill in an append, a
// power cut, a power cut as a store is recorded and another data folder's
// same bytes.
std::vector<Family> BoundedFamilies();
// Too many for the default suite, run from bench/: in each same-file mode
// and for a transfer's group, on both kinds of kernel, every three events
// over two versions and every two over three, the world going round.
std::vector<Family> DeepFamilies();
// Runs every sequence of `families` whose number is `shard` modulo
// `shards`: how many ran, and the first `report` failures (each shrunk).
struct Ran {
  uint64_t sequences = 0, failed = 0;
  std::vector<std::string> failures;
};
Ran RunFamilies(const std::vector<Family>& families, int shard, int shards, int report);
// RunFamilies over BoundedFamilies().
Ran RunBounded(int shard, int shards, int report);

// The world of a random run from `seed`: every mode, both kernels, birth
// times of each kind, drives named or not, one or two destination names,
// two or three instances, a journal written anew often or not.
Config RandomConfig(uint64_t seed);

// A random sequence of `versions` versions and `events` other events of
// `alphabet`, from `seed`.
Sequence RandomSequence(uint64_t seed, int versions, int events, const std::vector<Ev>& alphabet);

// The process as a run needs it: a communication log in a temporary
// folder, the data folder's variables, and the spool's state of this
// process forgotten before each run. One at a time per process.
class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tesseldesk::testing::spoolmodel
