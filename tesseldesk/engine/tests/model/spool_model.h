#pragma once
// A model-based test of the received-file spool: sequences of events
// (versions told OK, folder syncs failing, remounts, readers taking files,
// kills, stops, starts, power cuts, a second instance) are run against the
// spool on an in-memory file system (model_fs.h), and what the receive
// folder, the import job and the rescue folders hold afterwards is checked
// against a model of what terminals were told: every version told OK is
// delivered, once unless the program could not have seen what happened and
// the log says so, in the order told; nothing is left behind.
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
  kVersion,           // a version told OK (a transfer's pair, in kGroup), and stored
  kSyncEio,           // the receive folder's syncs fail with EIO from now
  kSyncEinval,        // ... with EINVAL (no such call there)
  kSyncOk,            // ... work again
  kRemountKept,       // the drive unmounted (what no sync covered gone) and mounted again
  kRemountReused,     // ... its inode numbers given anew from the first
  kRemountNew,        // ... on another device number, numbers given anew
  kRemountTorn,       // ... as kRemountKept, a grown file keeping its length as zeros
  kReplug,            // unmounted cleanly, plugged back as another device
  kRemountAtSync,     // kRemountKept just before the receive folder is next opened as a folder
  kTakeWatched,       // the import job takes the destination's files; a second of the retries
  kTake,              // ... and nothing runs after it
  kFolderAway,        // the receive folder is moved away
  kFolderBack,        // ... and back (where nothing took its name)
  kDriveAway,         // the drive is pulled (what no sync covered gone), its mount point removed
  kDriveBack,         // ... and plugged back
  kLoseEvents,        // the inotify queue overflows
  kNoWatch,           // no inotify watch is to be had from now
  kWatchOk,           // ... watches again
  kKill,              // the current instance is killed
  kKillAfterWrite,    // ... in the next store, after its first write into the receive folder
  kKillAfterRename,   // ... after its rename into the receive folder
  kStop,              // the current instance stops
  kStart,             // the current instance starts (when it is not running)
  kPowerCut,          // the power fails; the machine starts again
  kPowerCutTorn,      // ... a grown file keeping its length as zeros
  kSwitch,            // the next versions go to the other instance (started when needed)
  kRetry,             // the retries of every running instance run
  kTakeAtSync,        // the import job takes the files just before the receive folder's next sync
  kOther,             // a second data folder's program stores a version's bytes (one cut off, else
                      // the last one told)
  kOtherReplace,      // another program renames a file of its own onto the destination
  kPowerCutAtStoreRecord,  // the power fails as the next store's intent is being synced
  kCount,
};
const char* EvName(Ev ev);

struct Config {
  Mode mode = Mode::kAppend;
  Kernel kernel = Kernel::kReusedMountIds;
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

// The events the bounded sequences use: every kind but those the end of a
// run does anyway (a start, the retries, faults ending); and the few whose
// every sequence of three is tried.
std::vector<Ev> BoundedAlphabet();
std::vector<Ev> CoreAlphabet();
// Every event.
std::vector<Ev> FullAlphabet();

// One family of bounded sequences: `versions` versions and `least` to
// `most` events of `alphabet` among them, after `prefix`.
struct Family {
  Config config;
  Sequence prefix;
  int versions = 0, least = 0, most = 0;
  std::vector<Ev> alphabet;
};
// The families the default suite runs: in each same-file mode and for a
// transfer's group, every event, one or two of them, over two versions
// with the receive folder's syncs failing from the start or not, and one
// over three; and every three of the core events over two versions while
// the syncs fail; and every order of a kill in an append, a power cut, a
// power cut as a store is recorded and another data folder's same bytes.
std::vector<Family> BoundedFamilies();
// Too many for the default suite, run from bench/: in each same-file mode
// and for a transfer's group, every three events of the bounded alphabet
// over two versions and every two over three, with the receive folder's
// syncs failing from the start or not.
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
