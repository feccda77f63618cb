// Usage: listen_crash [N [K [MODE [SECONDS]]]]
//                     [--auto | --two | --alternate [--slow] | --full-disk |
//                      --drive-away [--rounds R] [--other-drive] [--link]] [--keep]
//   N        terminals (1-64, default 8; 4 with --full-disk)
//   K        SIGKILLs of TesselDesk (default 10; with --two and
//            --alternate, of each; 5 with --drive-away)
//   MODE     same-file mode: append, newname, overwrite, or all of them one
//            after the other (default all)
//   SECONDS  listen: how long a TesselDesk lives between kills, on average,
//            and how long the last one runs; --auto: how long runs go on
//            after the last kill; --drive-away: how long the drive stays
//            between its times away, on average (default 3)
//   --auto   automatic runs started by remote control, in place of listening
//   --two    two TesselDesks listening at once, sharing the data folder and
//            the receive folder
//   --alternate  as --two, but every terminal puts its versions to the two
//            in turn
//   --slow   (--alternate) instance A's opens of files in the receive folder
//            are held about 3 s (root only)
//   --full-disk  listening with the data folder on a small file system
//            that runs full and empties again during the traffic
//   --drive-away  listening with the receive folder on a drive that goes
//            away R times (--rounds, default 10) and comes back
//   --other-drive  (--drive-away) one of those times another drive comes
//            in its place, and stays
//   --link   (--drive-away) the settings name the receive folder through a
//            symbolic link to the drive's mount point
//   --keep   keep the folders of the run for inspection (the path is printed)
//
// How safe received files are when TesselDesk dies. The real program
// ("TesselDesk -d" from the program folder) runs in an installation of its
// own (data, common, registry and temp folders, IPC prefix, port map), is
// killed with SIGKILL K times and started again with the same folders and
// settings once the host programs of the killed one are gone (started while
// they live, it cannot listen on their targets: -318, tried again only 20 s
// later); the last one is ended with SIGTERM.
//
// Listen mode: TesselDesk starts listening on N targets on 127.0.0.1, the
// PC as socket server for wireless terminals. N terminals, clients of the
// communication library in this process, put versions of files again and
// again across the restarts (empty, small and 1-3 MiB ones, so kills land in
// the middle of stores). Only the puts a terminal was told arrived count.
// TesselDesk is killed at random moments.
//
// Auto mode: TesselDesk runs automatic setting 1, which this program starts
// again and again through the remote-control service ("Please Execute\t",
// answered "Complete OK\t" or "Incomplete OK\t"): from N terminals
// (listening library handles in this process, serving the files of their
// folders) it receives f0.dat, f1.dat and f2.dat, deleting each on the
// terminal after receiving it, stop-on-error on. Between runs a file the PC
// deleted is replaced by a new version. TesselDesk is killed the moment a
// store is under way in the receive folder (inotify: a file made or
// written, temporary names included). The deleted versions count.
//
// Two instances (--two): two TesselDesks at once, each with its own
// settings (its own N/2 targets, so its own ports) and IPC prefix, one data
// folder, one temp folder and one receive folder, as two instances on one
// PC whose settings say so. The terminals put versions under names of
// their own and under two names all of them use ("S0.DAT", "S1.DAT"), so
// both instances store into one file at once. Each instance is killed K
// times independently: after a random life, the moment it is storing into
// the receive folder (a file there open for writing in its process; at once
// when no store of its own comes within 2 s), and started again after a
// random 0.5-2 s.
//
// Alternating (--alternate): two instances as with --two, each with a
// target for every terminal (2N ports), killed as with --two. Each
// terminal puts its versions to them in turn (version 1 to A, 2 to B, 3 to
// A, ...), each on a connection of its own and only once the last put
// ended; a version whose instance is down waits for it, one whose put
// failed is not put again. A third of the names are new, a third the
// terminal's own two, a third "S0.DAT" and "S1.DAT". So a terminal's
// versions of one name are told OK by both instances, and must be stored
// in the order told whichever instance told them. With --slow, each open
// of a file with content in the receive folder by instance A (its current
// process) is held 2.8-3.2 s (fanotify on the folder; as root only, else
// the run says why it is not slowed and goes on), and opens then go on at
// once for 1 s so its backlog is stored; its last life is not slowed. A
// version A told OK then waits while the terminal's next one, told by B,
// may be stored at once: the order fault across instances this mode is
// for.
//
// Full disk (--full-disk): one TesselDesk whose data folder (spool and its
// journal, communication log, rescue folders) lies on an 8 MiB tmpfs, while
// N terminals (default 4) put versions, most of them small, the rest about
// 200 KiB. A filler file fills the tmpfs for 0.3-1.5 s (giving back a few
// KiB now and then and taking them again, as when other programs write and
// delete) and leaves it free for 0.3-1.5 s, again and again; the receive
// folder stays on the ordinary disk. Opening a file that has content on the
// tmpfs (a store reading the version it stores) is held up 5-20 ms, as on a
// busy disk (fanotify; as root only, else the stores are not slowed). After
// a random life TesselDesk is killed the moment a terminal is next told OK
// once a line of its spool journal was cut short by the full disk and the
// next line written onto it, with every store held up meanwhile (at the
// first store once the space has come back when no such line comes within
// 6 s). The last life runs with the filler gone and stores not slowed.
// The tmpfs is mounted in a mount namespace of this process's own (as root,
// or in a user namespace where the kernel allows it) and goes with it;
// where none can be mounted, the mode says so and is skipped.
//
// Drive away (--drive-away): one TesselDesk listening as in listen mode,
// its receive folder ("recv/", terminal sub-folders on) on an ext4 image on
// a loop device mounted at media/STICK, in a mount namespace of this
// process's own (root only, else the mode is skipped; a loop device goes by
// itself once nothing holds it). Once a store onto the drive worked, R
// times: the drive stays 0.5-1.5 x SECONDS, is unmounted cleanly (tried
// again while a store keeps it busy, up to 5 s, then lazily) while the
// terminals go on putting, and is mounted again after 1-8 s. Every second
// time its mount point goes with it and is made again just before the
// mount, as an automounter does; the other times it goes the moment
// TesselDesk has looked at it (closed its root folder after reading it:
// inotify), when that comes within 2 s, so what a store does after its
// look meets the mount point bare; every third time the image comes back on
// another loop device (a new device number, the same file system); every
// fifth time TesselDesk is stopped with SIGTERM while the drive is away and
// started again before it is back, and as often after. The K SIGKILLs fall
// at random moments, with the drive there or away. With --other-drive, at
// the middle time a second, empty drive is mounted in place of the first,
// which stays away. With --link the settings name the receive folder
// through a symbolic link to the mount point ("stick/recv/", as when it
// was picked by a shortcut), and everything else is the same. The last
// life runs with the drive there, SECONDS (at least 5 s) with the
// terminals putting, then up to 180 s until the spool holds nothing.
// Checked: what listening checks, against the drive; with --other-drive
// against both (a version counts stored on either, one on both is counted,
// a terminal's version on the first alone after a later one on the second
// alone is out of order: append, overwrite). Nothing is made, written or
// removed under the bare mount point or beside it at any time (inotify on
// the bare folder, which a mount hides but does not unwatch, and on its
// parent), nor lies in it before each mount and after the last unmount.
// The log says the drive away at most once per TesselDesk per time away;
// away and back at least once for each time away that one TesselDesk ran
// through, from before it went until 3 s after it came back, while a put
// was told OK; another drive once with --other-drive, never without.
//
// Every version is recognisable wherever a copy lies. Printed per mode and
// in all: the versions that count; those stored byte for byte by the rule
// of the same-file mode (bench/common/stored_check.h); those found elsewhere
// (spool of the data folder, spool of the temp folder, rescue folder, work
// folder, other place in the data or temp folder); those lost; what else
// lies in the receive folder (temporary names, files or records cut short,
// torn or mixed, empty, doubled, out of order); work folders and spools left
// after the final exit; how long the host programs of each killed TesselDesk
// lived on; and "target nothing lost: met" or "NOT met", with the first
// offending versions and files. Listen: met when every put told OK is stored
// and no stray is left. Auto: met when every deleted version is stored, no
// file is damaged, no temporary name or work folder is left and no host
// lived on more than 2 s. --two and --full-disk print what listening
// prints, plus the versions found twice (stored more than once: a stray
// that fails the target), the kills that landed in a store, and with
// --full-disk the times the small file system was filled, the opens held
// up and the journal lines cut short; met as listening is: every put told OK
// stored byte for byte once and nothing stray or torn left. With several
// writers of one name the order among instances is not fixed: in append
// mode each version told OK must be one whole record of its own, in each
// terminal's order; in overwrite mode a version seen whole under its name
// at some moment (a link taken when it appeared) counts stored, one seen
// twice is found twice, and the file must not end with a version of a
// terminal whose later version was told OK. An empty version carries
// nothing to recognise: the empty files seen appearing under the name (one
// per file, each no earlier than the put of an empty version) are laid
// first on the empty versions that need no credit (puts that failed, ones
// stored by another rule) and what is left over counts empty versions told
// OK stored (figure: the empty versions counted so); an empty version
// stored twice cannot be told from two. --alternate prints what --two
// prints, plus the versions stored out of their told order (append: a
// terminal's record after a later one told OK; overwrite: a version told
// OK left last instead of, or seen appearing after, a later one of its
// terminal told OK; new name: not judged), the versions not told OK stored
// after a later one told OK (a failed put's version waiting in a spool:
// counted, not judged), and with --slow the opens held; met as --two is
// and with no version stored out of its told order. --drive-away prints
// what listening prints, plus the times the drive went away and for how
// long in all, those its mount point went with it and those it came back
// on another loop device, the unmounts timed to a look of TesselDesk at the
// drive, the puts told OK while it was away, how long the last life took to
// store what waited, the unmounts a store kept busy, the TesselDesks
// stopped while it was away, the log's lines with their bounds (and those
// of versions not stored yet, not judged), what was seen and found under
// the bare mount point, and with --other-drive the versions on each drive;
// met as listening is, with nothing seen or found under the bare mount
// point and the log's lines within their bounds.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/common/figures.h"
#include "bench/common/put_terminal.h"
#include "bench/common/stored_check.h"
#include "bench/common/versions.h"
#include "bench/listen_crash/loop_drive.h"
#include "bench/listen_crash/slow_opens.h"
#include "bench/listen_crash/small_disk.h"
#include "bench/listen_crash/store_watcher.h"
#include "bench/listen_crash/tessel_desk_child.h"
#include "commapi/qkcomm.h"
#include "platform/paths.h"
#include "platform/testing/loopback.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/recv_store.h"
#include "tesseldesk/engine/trans_records.h"

namespace {

namespace fs = std::filesystem;
using qk::bench::Clock;
using qk::bench::GivenVersion;
using qk::bench::HostWatch;
using qk::bench::Installation;
using qk::bench::TesselDeskChild;
using qk::bench::VersionKey;

const char* const kModeNames[] = {"append", "new name", "overwrite"};
constexpr int kFilesPerTerminal = 3;     // auto: f0.dat .. f2.dat on each terminal
constexpr double kHostLimitSeconds = 2;  // auto: how long a host may live on
constexpr int kExitWaitMs = 330000;      // the program waits up to 300 s for its pages
constexpr double kStoreWaitSeconds = 2;  // --two, --full-disk: how long a kill waits for a store
constexpr uint64_t kSmallDiskBytes = 8u << 20;  // --full-disk: the data folder's file system
constexpr uint64_t kFillerSpare = 16u << 10;    // --full-disk: what a fill leaves, at most
constexpr int kSharedNames = 2;                 // --two: names every terminal puts
constexpr double kCutWaitSeconds = 6;  // --full-disk: how long a kill waits for a cut journal line
constexpr double kToldWaitSeconds = 0.5;        // ... and then for a put told OK
constexpr int kSlowMinMs = 5, kSlowMaxMs = 20;  // --full-disk: how long a store's open is held
// --alternate --slow: how long instance A's opens of receive files are
// held, and how long opens then go on at once (its backlog is stored).
constexpr int kHoldMinMs = 2800, kHoldMaxMs = 3200, kHoldFreeMs = 1000;
// --drive-away: the drive (a sparse ext4 image), how long it stays away,
// how long an unmount is tried again while busy, how long a TesselDesk
// stopped while its drive is away may take to end, how long after the
// drive is back a TesselDesk that saw it away has to say so, how long the
// last one runs at least.
constexpr uint64_t kDriveBytes = 4ull << 30;
constexpr double kAwayMinSeconds = 1, kAwayMaxSeconds = 8;
constexpr double kBusySeconds = 5;
constexpr double kLookSeconds = 2;  // how long an unmount waits for a look at the drive
constexpr int kAwayExitWaitMs = 30000;
constexpr double kBackSeconds = 3;
constexpr double kLastLifeSeconds = 5;
constexpr double kDrainSeconds = 180;  // ... and how long it may take to store what waits
constexpr int kDefaultRounds = 10;

enum class Kind { kListen, kAuto, kTwo, kAlternate, kFullDisk, kDriveAway };

// Several TesselDesks at once on one receive folder.
bool TwoInstances(Kind k) { return k == Kind::kTwo || k == Kind::kAlternate; }

struct Options {
  int terminals = 8;
  int kills = 10;
  int mode = -1;  // -1: all three
  double seconds = 3;
  Kind kind = Kind::kListen;
  bool keep = false;
  bool slow = false;  // --alternate: instance A's opens of receive files held
  // --drive-away: rounds the drive goes away; one of them plugs another
  // drive in, which stays.
  int rounds = kDefaultRounds;
  bool other_drive = false;
  bool link = false;  // the receive folder named through a symbolic link
  // --full-disk, --drive-away: this process has a mount namespace of its
  // own (else the reason it has none).
  bool private_mounts = false;
  std::string no_mounts;
};

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// --------------------------------------------------------------- figures

enum Where { kSpool, kTempSpool, kRescue, kWork, kOther, kWhereCount };
const char* const kWhereNames[] = {"spool", "temp spool", "rescue folder", "work folder", "other"};

struct Figures {
  int mode = 0;
  bool complete = true;  // the run went as planned (else a note says why)
  uint64_t counted = 0;  // told OK (listen), deleted from a terminal (auto)
  uint64_t failed = 0;   // puts that failed (listen)
  uint64_t stored = 0;
  uint64_t found[kWhereCount] = {};
  uint64_t lost = 0;
  // What else lies in the receive folder.
  uint64_t temp_names = 0, cut = 0, mixed = 0, empty = 0, doubled = 0, out_of_order = 0,
           other_files = 0;
  // Left after the final exit.
  uint64_t work_folders = 0, work_files = 0, spools = 0, spool_files = 0, other_temp_files = 0;
  std::vector<HostWatch::Kill> kills;
  HostWatch::Kill after_exit;
  std::size_t hosts_ended_by_bench = 0;  // hosts still running at the end, ended by this program
  int exit_code = 0;
  double exit_seconds = 0;
  // Auto: runs started and how they ended.
  uint64_t runs = 0, complete_runs = 0, incomplete_runs = 0, killed_runs = 0;
  bool overflowed = false;
  // --two, --full-disk: kills that landed in a store of the killed
  // instance; starts that ended by themselves; times the small file system
  // was filled; the mode could not run here.
  uint64_t kills_in_store = 0, kills_timed = 0, ended_early = 0, fills = 0;
  uint64_t cut_lines = 0, joined_lines = 0;
  uint64_t slowed_opens = 0;
  std::string not_slowed;  // why stores could not be slowed
  // --two in overwrite mode: empty versions counted stored by the empty
  // files the watcher saw appear under their name alone.
  uint64_t empty_by_files = 0;
  // --alternate: versions told OK stored after a later one of their
  // terminal told OK, and versions not told OK stored so; whether
  // instance A's opens were to be held.
  uint64_t told_order = 0, untold_late = 0;
  bool slowed = false;
  // --drive-away: rounds the drive went away and came back, the seconds it
  // was away in all, the puts told OK meanwhile; unmounts refused busy at
  // first and unmounts done lazily; rounds whose mount point went with the
  // drive, and those it came back on another loop device (the devices
  // used); TesselDesks stopped while the drive was away, started again
  // before it was back and after, and the longest stop; the log's lines
  // (drive away, back, another drive) and what they must come to at least
  // and at most; changes seen under the bare mount point and entries found
  // in it; with --other-drive, the versions (overwrite: the files) on the
  // first drive only, on the second only, and on both.
  bool drive = false, other_drive = false;
  uint64_t rounds = 0, told_away = 0, busy_unmounts = 0, lazy_unmounts = 0;
  uint64_t look_tries = 0, look_unmounts = 0;
  double away_seconds = 0, away_stop_max = 0;
  uint64_t points_removed = 0, other_devices = 0, away_stops = 0, restarts_away = 0,
           restarts_back = 0;
  uint64_t away_lines = 0, back_lines = 0, other_lines = 0, lines_due = 0, away_lines_max = 0;
  uint64_t kept_lines = 0;
  uint64_t bare_changes = 0, bare_entries = 0;
  uint64_t on_first = 0, on_second = 0, on_both = 0;
  std::set<std::string> devices;
  double drain_seconds = 0;  // the last life stored what waited, once the terminals stopped
  bool skipped = false;
  // What went wrong, the first ones (versions not stored, and the run;
  // strays), and all of it for the record kept with --keep.
  std::vector<std::string> notes, stray_notes, record;

  void Note(const std::string& what) {
    if (notes.size() < 8) notes.push_back(what);
    record.push_back(what);
  }
  void NoteStray(const std::string& what) {
    if (stray_notes.size() < 8) stray_notes.push_back(what);
    record.push_back(what);
  }
  uint64_t Elsewhere() const {
    uint64_t n = 0;
    for (uint64_t f : found) n += f;
    return n;
  }
  uint64_t Strays() const {
    return temp_names + cut + mixed + empty + doubled + out_of_order + other_files;
  }
  double HostMax() const {
    double m = 0;
    for (const HostWatch::Kill& k : kills) m = std::max(m, k.lived_on);
    return m;
  }
  bool HostOutlived() const {
    return std::any_of(kills.begin(), kills.end(),
                       [](const HostWatch::Kill& k) { return k.outlived; });
  }
  void Add(const Figures& o) {
    complete = complete && o.complete;
    counted += o.counted;
    failed += o.failed;
    stored += o.stored;
    for (int i = 0; i < kWhereCount; ++i) found[i] += o.found[i];
    lost += o.lost;
    temp_names += o.temp_names, cut += o.cut, mixed += o.mixed, empty += o.empty;
    doubled += o.doubled, out_of_order += o.out_of_order, other_files += o.other_files;
    work_folders += o.work_folders, work_files += o.work_files, spools += o.spools;
    spool_files += o.spool_files, other_temp_files += o.other_temp_files;
    kills.insert(kills.end(), o.kills.begin(), o.kills.end());
    after_exit.hosts += o.after_exit.hosts;
    after_exit.lived_on = std::max(after_exit.lived_on, o.after_exit.lived_on);
    after_exit.outlived = after_exit.outlived || o.after_exit.outlived;
    hosts_ended_by_bench += o.hosts_ended_by_bench;
    exit_code = exit_code != 0 ? exit_code : o.exit_code;
    exit_seconds = std::max(exit_seconds, o.exit_seconds);
    runs += o.runs, complete_runs += o.complete_runs, incomplete_runs += o.incomplete_runs;
    killed_runs += o.killed_runs;
    overflowed = overflowed || o.overflowed;
    kills_in_store += o.kills_in_store, kills_timed += o.kills_timed;
    ended_early += o.ended_early, fills += o.fills;
    cut_lines += o.cut_lines, joined_lines += o.joined_lines;
    slowed_opens += o.slowed_opens;
    empty_by_files += o.empty_by_files;
    told_order += o.told_order, untold_late += o.untold_late;
    slowed = slowed || o.slowed;
    if (not_slowed.empty()) not_slowed = o.not_slowed;
    drive = drive || o.drive, other_drive = other_drive || o.other_drive;
    rounds += o.rounds, told_away += o.told_away;
    look_tries += o.look_tries, look_unmounts += o.look_unmounts;
    busy_unmounts += o.busy_unmounts, lazy_unmounts += o.lazy_unmounts;
    away_seconds += o.away_seconds, away_stop_max = std::max(away_stop_max, o.away_stop_max);
    points_removed += o.points_removed, other_devices += o.other_devices;
    away_stops += o.away_stops, restarts_away += o.restarts_away, restarts_back += o.restarts_back;
    away_lines += o.away_lines, back_lines += o.back_lines, other_lines += o.other_lines;
    lines_due += o.lines_due, away_lines_max += o.away_lines_max;
    kept_lines += o.kept_lines;
    bare_changes += o.bare_changes, bare_entries += o.bare_entries;
    on_first += o.on_first, on_second += o.on_second, on_both += o.on_both;
    devices.insert(o.devices.begin(), o.devices.end());
    drain_seconds = std::max(drain_seconds, o.drain_seconds);
    for (const std::string& n : o.notes) Note(n);
  }
};

// Listen: everything told OK is stored by the rule, nothing stray.
bool ListenMet(const Figures& f) {
  return f.complete && f.counted > 0 && f.stored == f.counted && f.Strays() == 0;
}

// Alternating: as listening, and every version told OK stored in the order
// its terminal was told.
bool AlternateMet(const Figures& f) { return ListenMet(f) && f.told_order == 0; }

// Drive away: as listening, and nothing made or written under the bare
// mount point, and the log said the drive away and back (another drive
// once with --other-drive) as often as it must and no more often than it
// may.
bool DriveMet(const Figures& f) {
  return ListenMet(f) && f.bare_changes == 0 && f.bare_entries == 0 && f.away_lines > 0 &&
         f.back_lines > 0 && f.away_lines >= f.lines_due && f.back_lines >= f.lines_due &&
         f.away_lines <= f.away_lines_max && f.back_lines <= f.away_lines &&
         f.other_lines == (f.other_drive ? 1u : 0u);
}

// Auto: everything deleted is stored by the rule, no damage, no work folder
// left, no host of a killed TesselDesk lived on long.
bool AutoMet(const Figures& f) {
  return f.complete && f.counted > 0 && f.stored == f.counted &&
         f.temp_names + f.cut + f.mixed + f.empty == 0 && f.other_files == 0 &&
         f.work_folders == 0 && f.HostMax() <= kHostLimitSeconds && !f.HostOutlived();
}

void PrintFigures(const char* title, const Figures& f, Kind kind) {
  const bool auto_mode = kind == Kind::kAuto;
  std::printf("%s\n", title);
  if (auto_mode) {
    std::printf("  runs started: %" PRIu64 " (%" PRIu64 " complete, %" PRIu64
                " incomplete, %" PRIu64 " killed)\n",
                f.runs, f.complete_runs, f.incomplete_runs, f.killed_runs);
    std::printf("  files deleted from terminals: %" PRIu64 "\n", f.counted);
  } else {
    std::printf("  puts told OK: %" PRIu64 " (and %" PRIu64 " failed)\n", f.counted, f.failed);
  }
  std::printf("  stored byte for byte: %" PRIu64 "\n", f.stored);
  std::printf("  found elsewhere: %" PRIu64 " (spool %" PRIu64 ", temp spool %" PRIu64
              ", rescue folder %" PRIu64 ", work folder %" PRIu64 ", other %" PRIu64 ")\n",
              f.Elsewhere(), f.found[kSpool], f.found[kTempSpool], f.found[kRescue], f.found[kWork],
              f.found[kOther]);
  std::printf("  lost: %" PRIu64 "\n", f.lost);
  if (auto_mode) {
    std::printf("  torn files or records under real names: %" PRIu64 "\n", f.mixed);
    std::printf("  truncated: %" PRIu64 "\n", f.cut);
    std::printf("  empty: %" PRIu64 "\n", f.empty);
    std::printf("  temp names left in the receive folder: %" PRIu64 "\n", f.temp_names);
    std::printf("  other files in the receive folder: %" PRIu64 "\n", f.other_files);
    std::printf("  doubled (a version stored twice; not counted as damage): %" PRIu64 "\n",
                f.doubled);
  } else {
    std::printf("  stray files in the receive folder: %" PRIu64 " (temp names %" PRIu64
                ", cut short %" PRIu64 ", torn or mixed %" PRIu64 ", empty %" PRIu64
                ", doubled %" PRIu64 ", out of order %" PRIu64 ", other %" PRIu64 ")\n",
                f.Strays(), f.temp_names, f.cut, f.mixed, f.empty, f.doubled, f.out_of_order,
                f.other_files);
  }
  if (TwoInstances(kind) || kind == Kind::kFullDisk)
    std::printf("  versions found twice: %" PRIu64 "\n", f.doubled);
  if (kind == Kind::kAlternate && f.mode == tesseldesk::kSameFileNewName) {
    std::printf("  versions stored out of their told order: not judged in this mode\n");
  } else if (kind == Kind::kAlternate) {
    std::printf("  versions stored out of their told order: %" PRIu64 "\n", f.told_order);
    std::printf("  versions not told OK stored after a later one told OK (not judged): %" PRIu64
                "\n",
                f.untold_late);
  }
  if (TwoInstances(kind) && f.mode == tesseldesk::kSameFileOverwrite)
    std::printf("  empty versions counted stored by the empty files seen appearing: %" PRIu64 "\n",
                f.empty_by_files);
  std::printf("  left after the final exit: work folders %" PRIu64 " (%" PRIu64
              " files), spools %" PRIu64 " (%" PRIu64
              " files), other files in the temp folder %" PRIu64 "\n",
              f.work_folders, f.work_files, f.spools, f.spool_files, f.other_temp_files);
  std::string per_kill;
  for (const HostWatch::Kill& k : f.kills) {
    char one[32];
    std::snprintf(one, sizeof one, " %.1f%s", k.lived_on, k.outlived ? "+" : "");
    per_kill += one;
  }
  std::printf("  hosts of a killed TesselDesk lived on: max %.1f s%s (per kill, s:%s)\n",
              f.HostMax(), f.HostOutlived() ? " or more" : "",
              per_kill.empty() ? " none" : per_kill.c_str());
  std::printf("  hosts after the final exit: %zu, the last ended %.1f s after it%s\n",
              f.after_exit.hosts, f.after_exit.lived_on,
              f.after_exit.outlived ? " (one still runs)" : "");
  std::printf("  final exit (SIGTERM): code %d after %.1f s\n", f.exit_code, f.exit_seconds);
  if (TwoInstances(kind) || kind == Kind::kFullDisk)
    std::printf("  kills: %zu, %" PRIu64 " of them while the instance was storing\n",
                f.kills.size(), f.kills_in_store);
  if (kind == Kind::kAlternate && f.slowed) {
    if (f.not_slowed.empty()) {
      std::printf(
          "  opens of files in the receive folder by instance A held %.1f-%.1f s (then %.0f "
          "s not): %" PRIu64 "\n",
          kHoldMinMs / 1000.0, kHoldMaxMs / 1000.0, kHoldFreeMs / 1000.0, f.slowed_opens);
    } else {
      std::printf("  instance A not slowed: %s\n", f.not_slowed.c_str());
    }
  }
  if (kind == Kind::kFullDisk) {
    std::printf("  data folder on a %" PRIu64 " MiB tmpfs, filled %" PRIu64 " times\n",
                kSmallDiskBytes >> 20, f.fills);
    if (f.not_slowed.empty()) {
      std::printf(
          "  opens of files on the small file system held up %d-%d ms (longer before a "
          "kill): %" PRIu64 "\n",
          kSlowMinMs, kSlowMaxMs, f.slowed_opens);
    } else {
      std::printf("  stores not slowed: %s\n", f.not_slowed.c_str());
    }
    std::printf("  spool journal lines cut short: %" PRIu64 " (%" PRIu64
                " of them with a line written onto them); kills at the next OK after one: %" PRIu64
                "\n",
                f.cut_lines, f.joined_lines, f.kills_timed);
  }
  if (kind == Kind::kDriveAway) {
    std::string devices;
    for (const std::string& d : f.devices) devices += " " + d;
    std::printf("  drive away %" PRIu64
                " times, %.0f s in all (its mount point removed with it %" PRIu64
                " times, back on another loop device %" PRIu64 " times; devices:%s)\n",
                f.rounds, f.away_seconds, f.points_removed, f.other_devices, devices.c_str());
    std::printf("  puts told OK while the drive was away: %" PRIu64
                "; what waited was stored %.1f s after the terminals stopped\n",
                f.told_away, f.drain_seconds);
    std::printf("  unmounts the moment TesselDesk had looked at the drive: %" PRIu64 " (of %" PRIu64
                " tried); refused busy at first: %" PRIu64 ", done lazily: %" PRIu64 "\n",
                f.look_unmounts, f.look_tries, f.busy_unmounts, f.lazy_unmounts);
    std::printf("  TesselDesk stopped (SIGTERM) while the drive was away: %" PRIu64
                " (started again before it was back %" PRIu64 ", after %" PRIu64
                "), the longest stop %.1f s\n",
                f.away_stops, f.restarts_away, f.restarts_back, f.away_stop_max);
    std::printf("  log: drive away said %" PRIu64 " times (at least %" PRIu64 ", at most %" PRIu64
                "), back %" PRIu64 " (at least %" PRIu64 "), another drive %" PRIu64 " (%s)\n",
                f.away_lines, f.lines_due, f.away_lines_max, f.back_lines, f.lines_due,
                f.other_lines, f.other_drive ? "once a run wanted" : "none wanted");
    std::printf("  log lines of a version not stored yet, to be stored when it can be: %" PRIu64
                " (not judged)\n",
                f.kept_lines);
    std::printf("  changes seen under the bare mount point: %" PRIu64
                "; entries found in it while the drive was away and at the end: %" PRIu64 "\n",
                f.bare_changes, f.bare_entries);
    if (f.other_drive)
      std::printf(
          "  versions (overwrite: files, by their version) on the first drive only: %" PRIu64
          ", on the second only: %" PRIu64 ", on both: %" PRIu64 "\n",
          f.on_first, f.on_second, f.on_both);
  }
  if (f.ended_early > 0)
    std::printf("  starts of TesselDesk that ended by themselves: %" PRIu64 "\n", f.ended_early);
  if (f.hosts_ended_by_bench > 0)
    std::printf("  host programs still running at the end, ended by this program: %zu\n",
                f.hosts_ended_by_bench);
  if (f.overflowed) std::printf("  the receive folder's watch lost events (queue overflow)\n");
  for (const std::string& n : f.notes) std::printf("  %s\n", n.c_str());
  for (const std::string& n : f.stray_notes) std::printf("  %s\n", n.c_str());
  std::fflush(stdout);
}

// ------------------------------------------------- what lies where after

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A rescue folder of the data folder: YYYYMMDDhhmmss_##########.
bool IsRescueFolder(const std::string& name) {
  return name.size() == 25 && name[14] == '_' && AllDigits(name.substr(0, 14)) &&
         AllDigits(name.substr(15));
}

Where WhereIs(const Installation& inst, const std::string& path) {
  auto below = [&](const std::string& folder) { return path.rfind(folder + "/", 0) == 0; };
  if (below(inst.data + "/_spool")) return kSpool;
  if (below(inst.data)) {
    const std::string rest = path.substr(inst.data.size() + 1);
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos && IsRescueFolder(rest.substr(0, slash))) return kRescue;
  }
  if (below(inst.temp)) {
    const std::string rest = path.substr(inst.temp.size() + 1);
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos && rest.compare(0, 3, "get") == 0) return kWork;
    if (slash != std::string::npos && rest.compare(0, 5, "spool") == 0) return kTempSpool;
  }
  return kOther;
}

// Every whole version in the data and temp folders, by where it lies (the
// first place in the order of Where when it lies in several).
std::map<VersionKey, Where> VersionsElsewhere(const Installation& inst) {
  std::map<VersionKey, Where> out;
  for (const std::string& top : {inst.data, inst.temp}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(top, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string path = it->path().string();
      const Where where = WhereIs(inst, path);
      for (const qk::bench::Piece& p : qk::bench::ScanVersions(qk::bench::ReadWholeFile(path))) {
        if (!p.whole) continue;
        auto [at, added] = out.emplace(p.key, where);
        if (!added && where < at->second) at->second = where;
      }
    }
  }
  return out;
}

uint64_t FilesBelow(const std::string& folder) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) ++n;
  return n;
}

// Work folders and spools left, and the other files of the temp folder.
void CountLeftovers(const Installation& inst, Figures* f) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(inst.temp, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory(ec) && name.rfind("get", 0) == 0) {
      ++f->work_folders;
      f->work_files += FilesBelow(e.path().string());
    } else if (e.is_directory(ec) && (name == "_spool" || name.rfind("spool", 0) == 0)) {
      ++f->spools;
      f->spool_files += FilesBelow(e.path().string());
    } else {
      f->other_temp_files += e.is_directory(ec) ? FilesBelow(e.path().string()) : 1;
    }
  }
  // The spool of the data folder keeps its journal and its two lock files;
  // anything else there is left over: a folder of spool files per process
  // (one whose process ended cleanly with nothing waiting is gone).
  for (const fs::directory_entry& e : fs::directory_iterator(inst.data + "/_spool", ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory(ec) && (name == "journal" || name == "lock" || name == "turn")) continue;
    ++f->spools;
    f->spool_files += e.is_directory(ec) ? FilesBelow(e.path().string()) : 1;
  }
}

// A version that counts but is not stored: found elsewhere, or lost.
void Unstored(const std::map<VersionKey, Where>& elsewhere, const VersionKey& k,
              const std::string& name, Figures* f) {
  auto at = elsewhere.find(k);
  char what[160];
  if (at != elsewhere.end()) {
    ++f->found[at->second];
    std::snprintf(what, sizeof what, "not stored, in a %s: %s, terminal %d version %u",
                  kWhereNames[at->second], name.c_str(), k.terminal, k.seq);
  } else {
    ++f->lost;
    std::snprintf(what, sizeof what, "lost: %s, terminal %d version %u", name.c_str(), k.terminal,
                  k.seq);
  }
  f->Note(what);
}

// Adds what a name's check found broken, doubled or out of order to the
// figures (`drive`: which drive it lies on, or empty).
void AddDamage(const qk::bench::NameCheck& c, Figures* f, const std::string& drive = "") {
  f->cut += c.cut;
  f->mixed += c.mixed;
  f->empty += c.empty;
  f->doubled += c.doubled;
  f->out_of_order += c.out_of_order;
  f->empty_by_files += c.empty_by_files;
  f->told_order += c.out_of_told_order.size();
  f->untold_late += c.untold_late;
  for (const std::string& s : c.strays) f->NoteStray("stray, " + drive + s);
}

// Adds a name's check to the figures.
void AddCheck(const qk::bench::NameCheck& c, const std::map<VersionKey, Where>& elsewhere,
              const std::string& name, Figures* f) {
  f->stored += c.stored.size();
  for (const VersionKey& k : c.missing) Unstored(elsewhere, k, name, f);
  if (c.missing_empty > 0) {
    f->lost += c.missing_empty;
    f->Note("lost: " + std::to_string(c.missing_empty) + " empty versions of " + name);
  }
  AddDamage(c, f);
}

// What no name's check took: temporary names and other files (`drive`:
// which drive they lie on, or empty).
void AddUnclaimed(const std::map<std::string, std::vector<int>>& left, int mode, Figures* f,
                  const std::string& drive = "") {
  for (const auto& [name, numbers] : left) {
    for (int k : numbers) {
      const std::string file =
          mode == tesseldesk::kSameFileNewName ? qk::bench::NumberedName(name, k) : name;
      if (!file.empty() && file[0] == '.') {
        ++f->temp_names;
        f->NoteStray("stray, " + drive + "temporary name: " + file);
      } else {
        ++f->other_files;
        f->NoteStray("stray, " + drive + "no version was given under this name: " + file);
      }
    }
  }
}

// The hosts of the TesselDesk that just ended, watched until they are gone.
HostWatch::Kill HostsAfterExit(const Installation& inst, uint64_t since_ticks) {
  HostWatch w;
  w.Watch(qk::bench::FindHosts(-1, inst.ipc_prefix, since_ticks), Clock::now());
  w.WaitAll();
  return w.Kills().front();
}

// Everything that went wrong, for the folders kept with --keep.
void WriteRecord(const std::string& root, const Figures& f) {
  std::ofstream out(root + "/offending.txt");
  for (const std::string& line : f.record) out << line << '\n';
}

// ------------------------------------------------------------- settings

tesseldesk::SCommTarget LoopbackTarget(uint16_t port) {
  tesseldesk::SCommTarget t;
  t.head.id = 0xFFFF;
  t.head.kind = QKPORT_RF;
  t.head.port = port;
  t.SetAddressText("127.0.0.1");
  t.name = "127.0.0.1";
  t.Select = 1;
  return t;
}

// --------------------------------------------------------------- listen

qk::bench::SizeMix CrashSizes() {
  qk::bench::SizeMix m;
  m.empty_percent = 15;
  m.small_percent = 60;
  m.small_min = 64;
  m.small_max = 64 * 1024;
  m.large_min = 1u << 20;
  m.large_max = 3u << 20;
  return m;
}

// The put of version `k` under `name`, or null.
const qk::bench::PutRecord* FindPut(const std::vector<qk::bench::TerminalLog>& logs,
                                    const std::string& name, const VersionKey& k) {
  if (k.terminal < 0 || static_cast<std::size_t>(k.terminal) >= logs.size()) return nullptr;
  const auto& by_name = logs[static_cast<std::size_t>(k.terminal)].by_name;
  auto at = by_name.find(name);
  if (at == by_name.end()) return nullptr;
  for (const qk::bench::PutRecord& p : at->second)
    if (p.seq == k.seq) return &p;
  return nullptr;
}

// The versions the terminals put, by name (a name several terminals used
// takes the versions of them all); the puts are counted in `f`.
std::map<std::string, std::vector<GivenVersion>> GivenByName(
    const std::vector<qk::bench::TerminalLog>& logs, Figures* f) {
  std::map<std::string, std::vector<GivenVersion>> by_name;
  for (std::size_t t = 0; t < logs.size(); ++t) {
    f->counted += logs[t].ok;
    f->failed += logs[t].failed;
    for (const auto& [name, puts] : logs[t].by_name) {
      const std::vector<GivenVersion> v = qk::bench::GivenVersions(static_cast<int>(t), puts);
      by_name[name].insert(by_name[name].end(), v.begin(), v.end());
    }
  }
  return by_name;
}

// The record of the puts and of what went wrong, in the folder `keep`.
void WritePuts(const std::string& keep, const std::vector<qk::bench::TerminalLog>& logs,
               const Figures& f) {
  std::ofstream puts(keep + "/puts.txt");
  puts << "# terminal name version size told-ok began ended (clock ticks) put-to\n";
  for (std::size_t t = 0; t < logs.size(); ++t)
    for (const auto& [name, records] : logs[t].by_name)
      for (const qk::bench::PutRecord& p : records)
        puts << t << ' ' << name << ' ' << p.seq << ' ' << p.size << ' ' << (p.ok ? 1 : 0) << ' '
             << p.born << ' ' << p.told << ' ' << p.to << '\n';
  WriteRecord(keep, f);
}

// The check of a listening run: the versions the terminals put, by name,
// against the receive folder, and what is left where. `empty_seen` (may be
// null): by name, when empty files appeared there (CheckRules::empty_seen).
// `keep`: the folder for the record of the puts and of what went wrong, or
// empty.
void CheckPuts(int mode, const Installation& inst, const std::vector<qk::bench::TerminalLog>& logs,
               const qk::bench::CheckRules& rules, const std::string& keep, Figures* f,
               const std::map<std::string, std::vector<uint64_t>>* empty_seen = nullptr) {
  const std::map<VersionKey, Where> elsewhere = VersionsElsewhere(inst);
  const std::map<std::string, uint64_t> store_lines =
      qk::bench::StoreLineCounts(qk::bench::CommLogTexts(inst.data + "/commlog.txt"));
  std::map<std::string, std::vector<int>> entries = qk::bench::FolderEntriesByName(inst.recv, mode);
  const std::string folder = inst.recv + "/";
  for (const auto& [name, versions] : GivenByName(logs, f)) {
    auto in_folder = entries.find(name);
    auto lines = store_lines.find(folder + name);
    qk::bench::CheckRules name_rules = rules;
    static const std::vector<uint64_t> kNoneSeen;
    if (empty_seen != nullptr) {
      auto seen = empty_seen->find(name);
      name_rules.empty_seen = seen == empty_seen->end() ? &kNoneSeen : &seen->second;
    }
    const qk::bench::NameCheck c = qk::bench::CheckStoredName(
        mode, folder, name, versions,
        in_folder == entries.end() ? std::vector<int>{} : in_folder->second,
        lines == store_lines.end() ? 0 : lines->second, name_rules);
    if (in_folder != entries.end()) entries.erase(in_folder);
    AddCheck(c, elsewhere, name, f);
    for (const VersionKey& k : c.out_of_told_order) {
      const qk::bench::PutRecord* put = FindPut(logs, name, k);
      f->Note("stored out of its told order: " + name + ", terminal " + std::to_string(k.terminal) +
              " version " + std::to_string(k.seq) +
              (put ? std::string(" (told OK by instance ") + char('A' + put->to) + ")" : ""));
    }
  }
  AddUnclaimed(entries, mode, f);
  CountLeftovers(inst, f);
  if (!keep.empty()) WritePuts(keep, logs, *f);
}

// The version a file holds alone, whole; false for any other file.
bool SoleVersion(const std::string& path, VersionKey* key) {
  const std::vector<qk::bench::Piece> p = qk::bench::ScanVersions(qk::bench::ReadWholeFile(path));
  if (p.size() != 1 || !p[0].whole) return false;
  *key = p[0].key;
  return true;
}

// The check of a run whose receive folder went over to another drive
// (--drive-away --other-drive): the versions put against the receive
// folder on each drive (`folders`, the first drive's first; `logged`: the
// receive folder as the log names it). A version counts stored on either;
// each drive is judged for strays as one receive folder is. One on both
// was stored again on the second (the spool does so with a store it cannot
// see there): counted, no stray. A terminal's version that lies on the
// first drive alone after a later one that lies on the second alone is
// out of order (append; overwrite: the files' versions).
void CheckTwoDrives(int mode, const Installation& inst, const std::string (&folders)[2],
                    const std::string& logged, const std::vector<qk::bench::TerminalLog>& logs,
                    const std::string& keep, Figures* f) {
  const std::map<VersionKey, Where> elsewhere = VersionsElsewhere(inst);
  const std::map<std::string, uint64_t> store_lines =
      qk::bench::StoreLineCounts(qk::bench::CommLogTexts(inst.data + "/commlog.txt"));
  std::map<std::string, std::vector<int>> entries[2];
  for (int d = 0; d < 2; ++d) entries[d] = qk::bench::FolderEntriesByName(folders[d], mode);
  const char* const drive_names[] = {"first drive, ", "second drive, "};
  for (const auto& [name, versions] : GivenByName(logs, f)) {
    auto lines = store_lines.find(logged + "/" + name);
    std::set<VersionKey> on[2];
    for (int d = 0; d < 2; ++d) {
      auto in_folder = entries[d].find(name);
      const qk::bench::NameCheck c = qk::bench::CheckStoredName(
          mode, folders[d] + "/", name, versions,
          in_folder == entries[d].end() ? std::vector<int>{} : in_folder->second,
          lines == store_lines.end() ? 0 : lines->second, qk::bench::CheckRules{});
      if (in_folder != entries[d].end()) entries[d].erase(in_folder);
      AddDamage(c, f, drive_names[d]);
      on[d].insert(c.stored.begin(), c.stored.end());
    }
    // New name: an empty version is known only by the empty files, which
    // add up over the drives.
    uint64_t counting_empty = 0;
    for (const GivenVersion& v : versions) counting_empty += v.counts && v.size == 0 ? 1 : 0;
    if (mode == tesseldesk::kSameFileNewName) {
      uint64_t empty_kept = 0;
      for (const GivenVersion& v : versions)
        if (v.counts && v.size == 0) empty_kept += on[0].count(v.key) + on[1].count(v.key);
      const uint64_t kept = std::min(counting_empty, empty_kept);
      f->stored += kept;
      if (kept < counting_empty) {
        f->lost += counting_empty - kept;
        f->Note("lost: " + std::to_string(counting_empty - kept) + " empty versions of " + name);
      }
    }
    std::map<int, uint32_t> last_first, first_second;  // by terminal
    for (const GivenVersion& v : versions) {
      if (!v.counts || (v.size == 0 && mode == tesseldesk::kSameFileNewName)) continue;
      const bool first = on[0].count(v.key) > 0, second = on[1].count(v.key) > 0;
      if (!first && !second) {
        if (v.size > 0) {
          Unstored(elsewhere, v.key, name, f);
        } else {
          ++f->lost;
          f->Note("lost: an empty version of " + name);
        }
        continue;
      }
      ++f->stored;
      if (v.size == 0 || mode == tesseldesk::kSameFileOverwrite) continue;
      ++(first && second ? f->on_both : first ? f->on_first : f->on_second);
      if (first && !second)
        last_first[v.key.terminal] = std::max(last_first[v.key.terminal], v.key.seq);
      if (second && !first) {
        auto [at, added] = first_second.emplace(v.key.terminal, v.key.seq);
        if (!added) at->second = std::min(at->second, v.key.seq);
      }
    }
    if (mode == tesseldesk::kSameFileOverwrite) {
      // Each file holds its last version.
      VersionKey k[2];
      bool has[2];
      for (int d = 0; d < 2; ++d) has[d] = SoleVersion(folders[d] + "/" + name, &k[d]);
      if (has[0] && has[1] && k[0] == k[1]) {
        ++f->on_both;
      } else {
        f->on_first += has[0] ? 1 : 0;
        f->on_second += has[1] ? 1 : 0;
      }
      if (has[0] && has[1] && k[0].terminal == k[1].terminal && k[0].seq > k[1].seq) {
        last_first[k[0].terminal] = k[0].seq;
        first_second[k[1].terminal] = k[1].seq;
      }
    }
    if (mode == tesseldesk::kSameFileNewName) continue;  // no order among new names
    for (const auto& [terminal, seq] : last_first) {
      auto later = first_second.find(terminal);
      if (later == first_second.end() || later->second > seq) continue;
      ++f->out_of_order;
      f->NoteStray("stray, on the first drive after a later version on the second: " + name +
                   ", terminal " + std::to_string(terminal) + " version " + std::to_string(seq));
    }
  }
  for (int d = 0; d < 2; ++d) AddUnclaimed(entries[d], mode, f, drive_names[d]);
  CountLeftovers(inst, f);
  if (!keep.empty()) WritePuts(keep, logs, *f);
}

Figures RunListen(int mode, const Options& o, const std::string& root,
                  const std::string& port_map) {
  Figures f;
  f.mode = mode;
  Installation inst;
  const std::string prefix = "lc" + std::to_string(::getpid()) + "L" + std::to_string(mode) + "_";
  if (!inst.Create(root, prefix, port_map)) {
    f.complete = false;
    f.Note("the folders cannot be made: " + root);
    return f;
  }
  std::vector<std::unique_ptr<qk::testing::ReservedLoopbackPort>> ports;
  {
    tesseldesk::CParamData settings(inst.SettingsPath());
    for (int t = 0; t < o.terminals; ++t) {
      ports.push_back(std::make_unique<qk::testing::ReservedLoopbackPort>());
      settings.ListenParam.targets.push_back(LoopbackTarget(ports.back()->port()));
      qk::paths::MakeFolders(root + "/terminals/" + std::to_string(t));
    }
    settings.ListenParam.AutoStartup = 1;
    settings.ListenParam.SocketServerMode = 1;
    settings.ListenParam.RecvDir = inst.recv + "/";
    settings.ListenParam.SendDir = inst.send + "/";
    settings.ListenParam.GetSameFile = mode;
    if (!settings.SaveAll()) {
      f.complete = false;
      f.Note("the settings file cannot be written");
      return f;
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::vector<qk::bench::TerminalLog> logs(static_cast<std::size_t>(o.terminals));
  std::vector<std::thread> terminals;
  for (int t = 0; t < o.terminals; ++t)
    terminals.emplace_back(qk::bench::RunPutTerminal, t, ports[static_cast<std::size_t>(t)]->port(),
                           root + "/terminals/" + std::to_string(t), CrashSizes(), std::cref(stop),
                           &logs[static_cast<std::size_t>(t)], &ended, qk::bench::PutPlan{});

  std::mt19937 random(static_cast<uint32_t>(mode) * 1013u + 7u);
  std::uniform_real_distribution<double> life(0.5 * o.seconds, 1.5 * o.seconds);
  HostWatch hosts;
  TesselDeskChild td;
  uint64_t last_start = 0;
  for (int i = 0; i <= o.kills; ++i) {
    if (!td.Start(inst, i)) {
      f.complete = false;
      f.Note("TesselDesk cannot be started");
      break;
    }
    last_start = td.start_ticks();
    if (i == o.kills) {
      Sleep(o.seconds);
      f.exit_code = td.Terminate(kExitWaitMs, &f.exit_seconds);
      break;
    }
    Sleep(life(random));
    const pid_t pid = td.pid();
    const uint64_t since = td.start_ticks();
    const auto killed = Clock::now();
    td.Kill();
    hosts.Watch(qk::bench::FindHosts(pid, prefix, since), killed);
    // Started again once the killed one's hosts are gone: a TesselDesk
    // started while they live cannot listen on their targets (-318) and in
    // hidden mode tries again only 20 s later. One that outlives the watch
    // is ended here, or it would keep its target from listening for good.
    hosts.WaitLast();
    f.hosts_ended_by_bench += qk::bench::KillHosts(prefix);
  }
  f.after_exit = HostsAfterExit(inst, last_start);
  stop = true;
  for (std::thread& t : terminals) t.join();
  hosts.WaitAll();
  f.kills = hosts.Kills();
  f.hosts_ended_by_bench += qk::bench::KillHosts(prefix);

  CheckPuts(mode, inst, logs, qk::bench::CheckRules{}, o.keep ? root : std::string(), &f);
  return f;
}

// ------------------------------------- several instances, a full disk

// The settings of a listening TesselDesk: a socket-server target on each of
// `ports`, started with the program, storing into the receive folder by
// `mode`.
bool WriteListenSettings(const Installation& inst, const std::vector<uint16_t>& ports, int mode) {
  tesseldesk::CParamData settings(inst.SettingsPath());
  for (uint16_t port : ports) settings.ListenParam.targets.push_back(LoopbackTarget(port));
  settings.ListenParam.AutoStartup = 1;
  settings.ListenParam.SocketServerMode = 1;
  settings.ListenParam.RecvDir = inst.recv + "/";
  settings.ListenParam.SendDir = inst.send + "/";
  settings.ListenParam.GetSameFile = mode;
  return settings.SaveAll();
}

// One TesselDesk of --two and --full-disk and its lives.
struct Lives {
  Installation inst;
  int slot = 0;                       // its arm in the store watcher
  int log_base = 0;                   // its output: logs/tesseldesk.<log_base + start>.txt
  double down_min = 0, down_max = 0;  // how long it stays down after a kill, s
  uint32_t seed = 1;
  // Runs after a life's random length (may be empty): waits for a moment
  // worth a kill. True: the moment came, the kill follows at once; false:
  // it follows at the next store, as without it.
  std::function<bool()> before_kill;
  // Runs after each start with the new process's id (may be empty).
  std::function<void(pid_t)> on_start;
  TesselDeskChild td;
  HostWatch hosts;
  uint64_t last_start = 0;
  int starts = 0;
  uint64_t kills_in_store = 0, kills_timed = 0, ended_early = 0;
  std::size_t hosts_ended_by_bench = 0;
  std::vector<std::string> notes;
  std::string failure;  // the run cannot go on as planned
};

constexpr uint64_t kMostEarlyEnds = 5;

// K lives of `l`: each started, killed after a random life the moment it is
// storing (at once when no store of its own comes within
// kStoreWaitSeconds), and left down until its hosts are gone and its down
// time has passed. The next start (and the last one, by the caller) comes
// from the thread that ends the life: a child dies with the thread that
// started it (PR_SET_PDEATHSIG).
void LiveAndKill(Lives* l, const Options& o, qk::bench::StoreWatcher* watcher) {
  std::mt19937 random(l->seed);
  std::uniform_real_distribution<double> life(0.5 * o.seconds, 1.5 * o.seconds);
  std::uniform_real_distribution<double> down(l->down_min, l->down_max);
  for (int kills = 0; kills < o.kills;) {
    if (!l->td.Start(l->inst, l->log_base + l->starts++)) {
      l->failure = "TesselDesk cannot be started";
      return;
    }
    if (l->on_start) l->on_start(l->td.pid());
    Sleep(life(random));
    if (l->td.HasEnded()) {
      // Not killed: it ended by itself, a fault of its own. Started again.
      double unused = 0;
      const int code = l->td.Terminate(0, &unused);
      l->notes.push_back("TesselDesk ended by itself with code " + std::to_string(code));
      if (++l->ended_early >= kMostEarlyEnds) {
        l->failure = "TesselDesk keeps ending by itself";
        return;
      }
      continue;
    }
    const bool now = l->before_kill && l->before_kill();
    const pid_t pid = l->td.pid();
    const uint64_t since = l->td.start_ticks();
    if (now) {
      ++l->kills_timed;
    } else {
      watcher->ArmWriter(l->slot, pid, l->td.pidfd());
      const auto armed = Clock::now();
      while (!watcher->WriterFired(l->slot) && Since(armed) < kStoreWaitSeconds) Sleep(0.005);
    }
    Clock::time_point killed;
    if (!now && watcher->DisarmWriter(l->slot, &killed)) {
      ++l->kills_in_store;
      l->td.Reap();
    } else {
      killed = Clock::now();
      l->td.Kill();
    }
    ++kills;
    l->hosts.Watch(qk::bench::FindHosts(pid, l->inst.ipc_prefix, since), killed);
    // As in listening: started again once the killed one's hosts are gone.
    l->hosts.WaitLast();
    l->hosts_ended_by_bench += qk::bench::KillHosts(l->inst.ipc_prefix);
    if (l->down_max > 0) Sleep(down(random));
  }
}

// Runs the lives of every instance at once; once each has been killed K
// times, runs `before_last`, starts the last lives, lets them run
// `o.seconds` and ends them all with SIGTERM at once.
void RunLives(std::vector<std::unique_ptr<Lives>>& lives, const Options& o,
              qk::bench::StoreWatcher* watcher, const std::function<void()>& before_last,
              Figures* f) {
  std::vector<std::thread> threads;
  for (auto& l : lives) threads.emplace_back(LiveAndKill, l.get(), o, watcher);
  for (std::thread& t : threads) t.join();
  threads.clear();
  before_last();
  for (auto& l : lives) {
    if (!l->failure.empty()) continue;
    if (l->td.Start(l->inst, l->log_base + l->starts++)) {
      l->last_start = l->td.start_ticks();
      if (l->on_start) l->on_start(l->td.pid());
    } else {
      l->failure = "TesselDesk cannot be started";
    }
  }
  Sleep(o.seconds);
  std::vector<int> codes(lives.size(), 0);
  std::vector<double> seconds(lives.size(), 0);
  std::vector<HostWatch::Kill> after(lives.size());
  for (std::size_t i = 0; i < lives.size(); ++i) {
    threads.emplace_back([&, i] {
      Lives& l = *lives[i];
      if (!l.td.running()) return;
      codes[i] = l.td.Terminate(kExitWaitMs, &seconds[i]);
      after[i] = HostsAfterExit(l.inst, l.last_start);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < lives.size(); ++i) {
    Lives& l = *lives[i];
    l.hosts.WaitAll();
    const std::vector<HostWatch::Kill> k = l.hosts.Kills();
    f->kills.insert(f->kills.end(), k.begin(), k.end());
    f->kills_in_store += l.kills_in_store;
    f->kills_timed += l.kills_timed;
    f->ended_early += l.ended_early;
    f->hosts_ended_by_bench += l.hosts_ended_by_bench + qk::bench::KillHosts(l.inst.ipc_prefix);
    f->exit_code = f->exit_code != 0 ? f->exit_code : codes[i];
    f->exit_seconds = std::max(f->exit_seconds, seconds[i]);
    f->after_exit.hosts += after[i].hosts;
    f->after_exit.lived_on = std::max(f->after_exit.lived_on, after[i].lived_on);
    f->after_exit.outlived = f->after_exit.outlived || after[i].outlived;
    for (const std::string& n : l.notes) f->Note(n);
    if (!l.failure.empty()) {
      f->complete = false;
      f->Note(l.failure);
    }
  }
}

// What the store watcher's links show (store_watcher.h): the versions
// seen whole in the receive folder at some moment; those seen there whole
// at two moments or more (links made late, when the file may have been
// replaced already, count only towards the first); the order in which
// versions first appeared (links made as they appeared); and by name, when
// each empty file appeared there (the first link to it: one file linked
// twice is one appearance).
struct Snapshots {
  std::set<VersionKey> seen, twice;
  std::map<VersionKey, uint64_t> appeared;
  std::map<std::string, std::vector<uint64_t>> empty_seen;
};

// "<name>.<n>.<tick>[.late]": false for any other file name.
bool ParseLink(const std::string& file, std::string* name, uint64_t* n, uint64_t* tick,
               bool* late) {
  std::string rest = file;
  *late = rest.size() > 5 && rest.compare(rest.size() - 5, 5, ".late") == 0;
  if (*late) rest.resize(rest.size() - 5);
  const std::size_t t = rest.rfind('.');
  if (t == std::string::npos || t == 0 || !AllDigits(rest.substr(t + 1))) return false;
  const std::size_t k = rest.rfind('.', t - 1);
  if (k == std::string::npos || k == 0 || !AllDigits(rest.substr(k + 1, t - k - 1))) return false;
  *name = rest.substr(0, k);
  *n = std::stoull(rest.substr(k + 1, t - k - 1));
  *tick = std::stoull(rest.substr(t + 1));
  return true;
}

Snapshots ReadSnapshots(const std::string& folder) {
  Snapshots out;
  std::map<VersionKey, int> exact;
  std::map<std::pair<std::string, ino_t>, uint64_t> empty_files;  // (name, file) -> tick
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::string name;
    uint64_t n = 0, tick = 0;
    bool late = false;
    if (!ParseLink(e.path().filename().string(), &name, &n, &tick, &late)) continue;
    const std::string data = qk::bench::ReadWholeFile(e.path().string());
    struct stat st;
    if (data.empty() && ::stat(e.path().c_str(), &st) == 0) {
      auto [at, added] = empty_files.emplace(std::make_pair(name, st.st_ino), tick);
      if (!added) at->second = std::min(at->second, tick);
      continue;
    }
    const std::vector<qk::bench::Piece> p = qk::bench::ScanVersions(data);
    if (p.size() != 1 || !p[0].whole) continue;
    out.seen.insert(p[0].key);
    if (late) continue;
    if (++exact[p[0].key] == 2) out.twice.insert(p[0].key);
    auto [at, added] = out.appeared.emplace(p[0].key, n);
    if (!added) at->second = std::min(at->second, n);
  }
  for (const auto& [file, tick] : empty_files) out.empty_seen[file.first].push_back(tick);
  return out;
}

// The terminals of a listening run, each on its port until `stop`.
struct PutTerminals {
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::atomic<uint64_t> clock{0}, told_ok{0};
  std::vector<qk::bench::TerminalLog> logs;
  std::vector<std::thread> threads;

  void Start(const std::vector<uint16_t>& ports, const std::string& root,
             const qk::bench::SizeMix& sizes, int shared_names) {
    logs.resize(ports.size());
    for (std::size_t t = 0; t < ports.size(); ++t) {
      const std::string folder = root + "/terminals/" + std::to_string(t);
      qk::paths::MakeFolders(folder);
      threads.emplace_back(qk::bench::RunPutTerminal, static_cast<int>(t), ports[t], folder, sizes,
                           std::cref(stop), &logs[t], &ended,
                           qk::bench::PutPlan{shared_names, &clock, &told_ok});
    }
  }
  // Terminal t puts to the ports of[0][t], of[1][t], ... in turn.
  void StartAlternating(const std::vector<uint16_t> (&of)[2], const std::string& root,
                        const qk::bench::SizeMix& sizes, int shared_names) {
    logs.resize(of[0].size());
    for (std::size_t t = 0; t < of[0].size(); ++t) {
      const std::string folder = root + "/terminals/" + std::to_string(t);
      qk::paths::MakeFolders(folder);
      threads.emplace_back(qk::bench::RunAlternatingTerminal, static_cast<int>(t),
                           std::vector<uint16_t>{of[0][t], of[1][t]}, folder, sizes,
                           std::cref(stop), &logs[t], &ended,
                           qk::bench::PutPlan{shared_names, &clock, &told_ok});
    }
  }
  void Stop() {
    stop = true;
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  ~PutTerminals() { Stop(); }
};

// The two instances of --two and --alternate: instance i listens on the
// ports of[i], with settings and an IPC prefix of its own ("<prefix>a_",
// "<prefix>b_") and the data, temp and receive folders of the first.
// False (with a note) when they cannot be made.
bool MakeTwo(int mode, const std::string& root, const std::string& port_map,
             const std::string& prefix, const std::vector<uint16_t> (&of)[2],
             std::vector<std::unique_ptr<Lives>>* lives, Figures* f) {
  for (int i = 0; i < 2; ++i) {
    auto l = std::make_unique<Lives>();
    bool made = false;
    if (i == 0) {
      made = l->inst.Create(root, prefix + "a_", port_map);
    } else {
      // The same folders but for the settings: its own ports.
      l->inst = (*lives)[0]->inst;
      l->inst.common = root + "/common-b";
      l->inst.ipc_prefix = prefix + "b_";
      made = qk::paths::MakeFolders(l->inst.common + "/ZORVANE/QK/QK-D3");
    }
    if (!made) {
      f->complete = false;
      f->Note("the folders cannot be made: " + root);
      return false;
    }
    l->slot = i;
    l->log_base = 1000 * i;
    l->down_min = 0.5;
    l->down_max = 2;
    l->seed = static_cast<uint32_t>(mode) * 1013u + 11u + 7919u * static_cast<uint32_t>(i);
    lives->push_back(std::move(l));
  }
  for (int i = 0; i < 2; ++i) {
    if (!WriteListenSettings((*lives)[static_cast<std::size_t>(i)]->inst, of[i], mode)) {
      f->complete = false;
      f->Note("the settings file cannot be written");
      return false;
    }
  }
  return true;
}

// The terminals of --two and --alternate and the watcher of their receive
// folder, which in overwrite mode keeps a copy of each file as it appears
// (in `snapshots`).
struct TwoRun {
  TwoRun(int mode, const Installation& inst, const std::string& root)
      : overwrite(mode == tesseldesk::kSameFileOverwrite),
        snapshots(root + "/seen"),
        made(!overwrite || qk::paths::MakeFolders(snapshots)),
        watcher(inst.recv, overwrite ? snapshots : "", &terminals.clock) {}
  // False (and a note) when the run cannot go on.
  bool Ready(Figures* f) const {
    if (!made || !watcher.ok()) {
      f->complete = false;
      f->Note(!made ? "the folders cannot be made: " + snapshots
                    : "the receive folder cannot be watched");
      return false;
    }
    return true;
  }
  // What the copies show, for the check (overwrite mode).
  Snapshots Seen(qk::bench::CheckRules* rules) const {
    Snapshots seen;
    if (!overwrite) return seen;
    seen = ReadSnapshots(snapshots);
    rules->older_final_is_stray = true;
    return seen;
  }

  const bool overwrite;
  const std::string snapshots;
  const bool made;
  PutTerminals terminals;  // the watcher reads their clock: they go after it
  qk::bench::StoreWatcher watcher;
};

Figures RunTwo(int mode, const Options& o, const std::string& root, const std::string& port_map) {
  Figures f;
  f.mode = mode;
  const std::string prefix = "lc" + std::to_string(::getpid()) + "T" + std::to_string(mode);
  // Terminal t puts to instance t % 2.
  std::vector<std::unique_ptr<qk::testing::ReservedLoopbackPort>> reserved;
  std::vector<uint16_t> ports, of[2];
  for (int t = 0; t < o.terminals; ++t) {
    reserved.push_back(std::make_unique<qk::testing::ReservedLoopbackPort>());
    ports.push_back(reserved.back()->port());
    of[t % 2].push_back(ports.back());
  }
  std::vector<std::unique_ptr<Lives>> lives;
  if (!MakeTwo(mode, root, port_map, prefix, of, &lives, &f)) return f;
  const Installation& inst = lives[0]->inst;
  TwoRun run(mode, inst, root);
  if (!run.Ready(&f)) return f;
  run.terminals.Start(ports, root, CrashSizes(), kSharedNames);
  RunLives(
      lives, o, &run.watcher, [] {}, &f);
  run.terminals.Stop();
  f.overflowed = run.watcher.Overflowed();

  // The check.
  qk::bench::CheckRules rules;
  const Snapshots seen = run.Seen(&rules);
  if (run.overwrite) {
    rules.seen_whole = &seen.seen;
    rules.seen_twice = &seen.twice;
  }
  CheckPuts(mode, inst, run.terminals.logs, rules, o.keep ? root : std::string(), &f,
            run.overwrite ? &seen.empty_seen : nullptr);
  return f;
}

// Two instances as in --two, each with a target for every terminal; each
// terminal puts its versions to them in turn, one put at a time. With
// --slow instance A's opens of files in the receive folder are held
// (until its last life), so a version it told OK may wait to be stored
// while the terminal's next one is stored by B.
Figures RunAlternate(int mode, const Options& o, const std::string& root,
                     const std::string& port_map) {
  Figures f;
  f.mode = mode;
  f.slowed = o.slow;
  const std::string prefix = "lc" + std::to_string(::getpid()) + "W" + std::to_string(mode);
  std::vector<std::unique_ptr<qk::testing::ReservedLoopbackPort>> reserved;
  std::vector<uint16_t> of[2];
  for (int i = 0; i < 2; ++i) {
    for (int t = 0; t < o.terminals; ++t) {
      reserved.push_back(std::make_unique<qk::testing::ReservedLoopbackPort>());
      of[i].push_back(reserved.back()->port());
    }
  }
  std::vector<std::unique_ptr<Lives>> lives;
  if (!MakeTwo(mode, root, port_map, prefix, of, &lives, &f)) return f;
  const Installation& inst = lives[0]->inst;
  TwoRun run(mode, inst, root);
  if (!run.Ready(&f)) return f;
  std::unique_ptr<qk::bench::SlowOpens> slow;
  if (o.slow) {
    slow = std::make_unique<qk::bench::SlowOpens>(
        inst.recv, qk::bench::SlowOpensPlan{kHoldMinMs, kHoldMaxMs, kHoldFreeMs, true},
        static_cast<uint32_t>(mode) + 41u);
    if (slow->ok()) {
      slow->OnlyProcess(-1);  // no process until A starts
      lives[0]->on_start = [&slow](pid_t pid) { slow->OnlyProcess(pid); };
    } else {
      f.not_slowed = slow->error() + " (holding opens needs root)";
    }
  }
  run.terminals.StartAlternating(of, root, CrashSizes(), kSharedNames);
  // The last lives store what waits at once.
  RunLives(
      lives, o, &run.watcher,
      [&slow] {
        if (slow) slow->Stop();
      },
      &f);
  if (slow) {
    slow->Stop();
    f.slowed_opens = slow->Held();
  }
  run.terminals.Stop();
  f.overflowed = run.watcher.Overflowed();

  // The check: only the versions told OK are ordered (one whose put failed
  // may wait in a spool while the next goes to the other instance).
  qk::bench::CheckRules rules;
  rules.order_told_only = true;
  const Snapshots seen = run.Seen(&rules);
  if (run.overwrite) {
    rules.seen_whole = &seen.seen;
    rules.seen_twice = &seen.twice;
    rules.appeared = &seen.appeared;
  }
  CheckPuts(mode, inst, run.terminals.logs, rules, o.keep ? root : std::string(), &f,
            run.overwrite ? &seen.empty_seen : nullptr);
  return f;
}

// Sizes for the small file system: none empty (the communication log that
// tells an empty version was stored lies on it too, and may lose lines),
// three in five small (many journal lines for the space they take), the
// rest about 200 KiB.
qk::bench::SizeMix FullDiskSizes() {
  qk::bench::SizeMix m;
  m.empty_percent = 0;
  m.small_percent = 60;
  m.small_min = 64;
  m.small_max = 8192;
  m.large_min = 180u << 10;
  m.large_max = 220u << 10;
  return m;
}

Figures RunFullDisk(int mode, const Options& o, const std::string& root,
                    const std::string& port_map) {
  Figures f;
  f.mode = mode;
  if (!o.private_mounts) {
    f.skipped = true;
    f.Note("skipped: no small file system can be mounted here (" + o.no_mounts + ")");
    return f;
  }
  auto l = std::make_unique<Lives>();
  Installation& inst = l->inst;
  const std::string prefix = "lc" + std::to_string(::getpid()) + "F" + std::to_string(mode) + "_";
  if (!inst.Create(root, prefix, port_map)) {
    f.complete = false;
    f.Note("the folders cannot be made: " + root);
    return f;
  }
  // The data folder moves onto the small file system; the temp and receive
  // folders stay on the ordinary disk.
  qk::bench::SmallDisk disk(root + "/small", kSmallDiskBytes);
  if (!disk.ok()) {
    f.skipped = true;
    f.Note("skipped: the small file system cannot be mounted: " + disk.error());
    return f;
  }
  ::rmdir(inst.data.c_str());
  inst.data = root + "/small/data";
  std::vector<std::unique_ptr<qk::testing::ReservedLoopbackPort>> reserved;
  std::vector<uint16_t> ports;
  for (int t = 0; t < o.terminals; ++t) {
    reserved.push_back(std::make_unique<qk::testing::ReservedLoopbackPort>());
    ports.push_back(reserved.back()->port());
  }
  if (!qk::paths::MakeFolders(inst.data) || !WriteListenSettings(inst, ports, mode)) {
    f.complete = false;
    f.Note("the data folder or the settings file cannot be written");
    return f;
  }
  qk::bench::StoreWatcher watcher(inst.recv, "");
  if (!watcher.ok()) {
    f.complete = false;
    f.Note("the receive folder cannot be watched");
    return f;
  }
  l->seed = static_cast<uint32_t>(mode) * 1013u + 29u;
  // Killed the moment a terminal is next told OK after a journal line was
  // written onto one the full disk cut short, the stores meanwhile held up:
  // what the journal says of that version may be damaged, and it is not
  // stored yet. Failing that, at the first store once the space has come
  // back.
  qk::bench::CutLineWatch cuts(inst.data + "/_spool");
  if (!cuts.ok()) {
    f.complete = false;
    f.Note("the spool folder cannot be watched");
    return f;
  }
  // Stores are slowed a little, as on a busy disk: the spool file a store
  // reads is opened only after a few ms (and much later around a kill, see
  // below), so a version may still wait in the spool after its terminal
  // was told OK.
  qk::bench::SlowOpens slow(root + "/small", kSlowMinMs, kSlowMaxMs,
                            static_cast<uint32_t>(mode) + 17u);
  if (!slow.ok()) f.not_slowed = slow.error();
  PutTerminals terminals;
  l->before_kill = [&disk, &cuts, &terminals, &slow] {
    if (cuts.WaitJoined(kCutWaitSeconds)) {
      slow.HoldAll(kToldWaitSeconds);
      const uint64_t told = terminals.told_ok.load();
      const auto since = Clock::now();
      while (terminals.told_ok.load() == told && Since(since) < kToldWaitSeconds)
        std::this_thread::yield();
      return true;
    }
    disk.WaitEmptied(5);
    return false;
  };
  std::vector<std::unique_ptr<Lives>> lives;
  lives.push_back(std::move(l));
  terminals.Start(ports, root, FullDiskSizes(), 0);
  disk.StartFiller(static_cast<uint32_t>(mode) * 31u + 5u, kFillerSpare);
  // The last life has room and quick stores: what waits can be stored
  // before the end.
  RunLives(
      lives, o, &watcher,
      [&disk, &slow] {
        disk.StopFiller();
        slow.Stop();
      },
      &f);
  disk.StopFiller();
  slow.Stop();
  f.slowed_opens = slow.Held();
  terminals.Stop();
  f.fills = disk.Fills();
  f.cut_lines = cuts.Cut();
  f.joined_lines = cuts.Joined();
  f.overflowed = watcher.Overflowed();
  CheckPuts(mode, lives[0]->inst, terminals.logs, qk::bench::CheckRules{},
            o.keep ? root : std::string(), &f);
  if (o.keep) {
    // What the data folder holds goes with the file system: a copy stays.
    std::error_code ec;
    fs::copy(lives[0]->inst.data, root + "/data-kept", fs::copy_options::recursive, ec);
  }
  if (!disk.Unmount()) f.Note("the small file system cannot be unmounted: " + disk.error());
  return f;
}

// ----------------------------------------------------------- drive away

// What the log says of the drive of a receive folder at `point`: away,
// back, another drive in its place.
struct DriveLines {
  uint64_t away = 0, back = 0, other = 0;
  uint64_t kept = 0;  // a version not stored yet, to be stored when it can be
};

DriveLines CountDriveLines(const std::string& commlog, const std::string& point) {
  static const std::string kAway =
      "受信フォルダのドライブが接続されていないため、保存を待っています ";
  static const std::string kBack = "受信フォルダのドライブが接続されました ";
  static const std::string kOther = "受信フォルダのドライブが別のドライブに替わりました";
  static const std::string kKept =
      "受信したファイルを保存できませんでした。保存できるようになり次第、";
  const std::string tail = " (" + point + ")";
  DriveLines out;
  for (const std::string& t : qk::bench::CommLogTexts(commlog)) {
    if (t.rfind(kKept + point + "/", 0) == 0) ++out.kept;
    if (t.size() < tail.size() || t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    if (t.rfind(kAway, 0) == 0) {
      ++out.away;
    } else if (t.rfind(kBack, 0) == 0) {
      ++out.back;
    } else if (t.rfind(kOther, 0) == 0) {
      ++out.other;
    }
  }
  return out;
}

// One time the drive goes away, as planned.
struct AwayRound {
  bool point_removed = false;  // its mount point goes with it, and is made again
  bool at_look = false;        // it goes the moment TesselDesk has looked at it
  bool other_device = false;   // it comes back on another loop device
  bool other_drive = false;    // another drive comes in its place, and stays
  int stop = 0;  // TesselDesk stopped while it is away: 1 started again before it is back, 2 after
  int kills_here = 0, kills_away = 0;  // SIGKILLs before it goes, and while it is away
};

// One time the drive was away, for what the log must say.
struct AwayPeriod {
  Clock::time_point away, back;
  bool running = false;  // a TesselDesk ran as it went
  bool other_drive = false;
  uint64_t told_before = 0, told_after = 0;  // puts told OK so far
};

// Runs each of `events` (seconds from now, what) at its time in order,
// then waits out the rest of `seconds`.
void RunTimeline(double seconds, std::vector<std::pair<double, std::function<void()>>> events) {
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto begin = Clock::now();
  for (auto& [at, what] : events) {
    if (at > Since(begin)) Sleep(at - Since(begin));
    what();
  }
  if (seconds > Since(begin)) Sleep(seconds - Since(begin));
}

// The files waiting in the spool of the data folder (in the folders of
// the processes that took them).
uint64_t SpooledFiles(const Installation& inst) {
  uint64_t n = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(inst.data + "/_spool", ec))
    if (e.is_directory(ec)) n += FilesBelow(e.path().string());
  return n;
}

// Notes what lies in the bare mount point (nothing must).
void LookBare(const std::string& point, const char* when, Figures* f) {
  for (const std::string& e : qk::bench::ListFolder(point)) {
    ++f->bare_entries;
    f->NoteStray(std::string("under the bare mount point ") + when + ": " + point + "/" + e);
  }
}

Figures RunDriveAway(int mode, const Options& o, const std::string& root,
                     const std::string& port_map) {
  Figures f;
  f.mode = mode;
  f.drive = true;
  f.other_drive = o.other_drive;
  if (!o.private_mounts || ::geteuid() != 0) {
    f.skipped = true;
    f.Note(o.private_mounts ? "skipped: loop devices need root"
                            : "skipped: no drive can be mounted here (" + o.no_mounts + ")");
    return f;
  }
  Installation inst;
  const std::string prefix = "lc" + std::to_string(::getpid()) + "D" + std::to_string(mode) + "_";
  if (!inst.Create(root, prefix, port_map)) {
    f.complete = false;
    f.Note("the folders cannot be made: " + root);
    return f;
  }
  // The receive folder lies on the drive, named at its mount point or
  // through a link to it; what is stored goes to the sub-folder of the
  // terminal's id (inst.recv once the first store made it: every terminal
  // has the same).
  const std::string media = root + "/media", point = media + "/STICK";
  const std::string named = o.link ? root + "/stick" : point;
  ::rmdir(inst.recv.c_str());
  inst.recv = named + "/recv";
  const std::string images[2] = {root + "/stick1.img", root + "/stick2.img"};
  std::unique_ptr<qk::bench::LoopDrive> drives[2];
  for (int d = 0; d < (o.other_drive ? 2 : 1); ++d) {
    std::string why;
    if (!qk::bench::LoopDrive::MakeImage(images[d], kDriveBytes, &why)) {
      f.skipped = true;
      f.Note("skipped: the drive cannot be made: " + why);
      return f;
    }
    drives[d] = std::make_unique<qk::bench::LoopDrive>(images[d]);
  }
  if (!qk::paths::MakeFolders(point) || (o.link && ::symlink(point.c_str(), named.c_str()) != 0)) {
    f.complete = false;
    f.Note("the mount point cannot be made: " + point);
    return f;
  }
  qk::bench::MountPointWatch watch(point);
  if (!watch.ok() || !watch.WatchBare()) {
    f.complete = false;
    f.Note("the mount point cannot be watched: " + point);
    return f;
  }
  int current = 0;
  if (!drives[0]->Mount(point) || !qk::paths::MakeFolders(point + "/recv")) {
    f.complete = false;
    f.Note("the drive cannot be mounted: " + drives[0]->error());
    return f;
  }
  f.devices.insert(drives[0]->device());
  std::vector<std::unique_ptr<qk::testing::ReservedLoopbackPort>> reserved;
  std::vector<uint16_t> ports;
  for (int t = 0; t < o.terminals; ++t) {
    reserved.push_back(std::make_unique<qk::testing::ReservedLoopbackPort>());
    ports.push_back(reserved.back()->port());
  }
  {
    tesseldesk::CParamData settings(inst.SettingsPath());
    for (uint16_t port : ports) settings.ListenParam.targets.push_back(LoopbackTarget(port));
    settings.ListenParam.AutoStartup = 1;
    settings.ListenParam.SocketServerMode = 1;
    settings.ListenParam.RecvDir = named + "/recv/";
    settings.ListenParam.ExistSubRecvDir = 1;
    settings.ListenParam.SendDir = inst.send + "/";
    settings.ListenParam.GetSameFile = mode;
    if (!settings.SaveAll()) {
      f.complete = false;
      f.Note("the settings file cannot be written");
      return f;
    }
  }

  // Which rounds take the mount point with the drive, come back on
  // another device, stop TesselDesk, and where the kills fall.
  std::mt19937 random(static_cast<uint32_t>(mode) * 1013u + 53u);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<AwayRound> plan(static_cast<std::size_t>(o.rounds));
  for (int r = 0; r < o.rounds; ++r) {
    AwayRound& p = plan[static_cast<std::size_t>(r)];
    const int q = r + mode;
    p.point_removed = q % 2 == 1;
    p.at_look = !p.point_removed;
    p.other_device = q % 3 == 2;
    p.stop = q % 5 == 1 ? 1 : q % 5 == 3 ? 2 : 0;
  }
  if (o.other_drive) {
    AwayRound& p = plan[static_cast<std::size_t>(o.rounds / 2)];
    p.other_drive = true;
    p.other_device = false;
  }
  for (int k = 0; k < o.kills; ++k) {
    AwayRound& p = plan[random() % plan.size()];
    ++(random() % 2 == 0 && p.stop == 0 ? p.kills_away : p.kills_here);
  }

  PutTerminals terminals;
  terminals.Start(ports, root, CrashSizes(), 0);
  HostWatch hosts;
  TesselDeskChild td;
  int starts = 0;
  uint64_t last_start = 0;
  std::vector<Clock::time_point> started_at, ended_at;
  auto start = [&] {
    if (!td.Start(inst, starts++)) {
      f.complete = false;
      f.Note("TesselDesk cannot be started");
      return false;
    }
    last_start = td.start_ticks();
    started_at.push_back(Clock::now());
    return true;
  };
  // As in listening: started again once the killed one's hosts are gone.
  auto kill = [&] {
    if (!td.running()) return;
    const pid_t pid = td.pid();
    const uint64_t since = td.start_ticks();
    const auto killed = Clock::now();
    td.Kill();
    ended_at.push_back(killed);
    hosts.Watch(qk::bench::FindHosts(pid, prefix, since), killed);
    hosts.WaitLast();
    f.hosts_ended_by_bench += qk::bench::KillHosts(prefix);
    start();
  };
  // Stopped as a user quits it: it must end though what it holds cannot
  // be stored now.
  auto stop = [&] {
    if (!td.running()) return;
    const uint64_t since = td.start_ticks();
    double seconds = 0;
    const int code = td.Terminate(kAwayExitWaitMs, &seconds);
    ended_at.push_back(Clock::now());
    ++f.away_stops;
    f.away_stop_max = std::max(f.away_stop_max, seconds);
    if (code != 0) {
      char what[128];
      std::snprintf(what, sizeof what,
                    "TesselDesk stopped while its drive was away: code %d after %.1f s%s", code,
                    seconds, code == -1 ? " (killed: it did not end)" : "");
      f.Note(what);
    }
    const HostWatch::Kill after = HostsAfterExit(inst, since);
    if (after.outlived) f.Note("a host of a TesselDesk stopped while its drive was away lived on");
    f.hosts_ended_by_bench += qk::bench::KillHosts(prefix);
  };

  // The drive goes away only once a store onto it worked: before, the
  // spool knows of no drive.
  if (start()) {
    const std::string recv = inst.recv;
    auto stored = [&] {
      const std::vector<std::string> sub = qk::bench::ListFolder(recv);
      if (sub.size() != 1 || qk::bench::ListFolder(recv + "/" + sub[0]).empty()) return false;
      inst.recv = recv + "/" + sub[0];
      return true;
    };
    const auto first = Clock::now();
    while (!stored() && Since(first) < 60) Sleep(0.1);
    Sleep(0.5);
    if (!stored()) {
      f.complete = false;
      f.Note("nothing was stored within 60 s of the start");
    }
  }
  std::uniform_real_distribution<double> stay(0.5 * o.seconds, 1.5 * o.seconds);
  std::uniform_real_distribution<double> away_for(kAwayMinSeconds, kAwayMaxSeconds);
  std::vector<AwayPeriod> periods;
  for (std::size_t r = 0; r < plan.size() && f.complete; ++r) {
    const AwayRound& p = plan[r];
    const double here = stay(random);
    std::vector<std::pair<double, std::function<void()>>> events;
    for (int k = 0; k < p.kills_here; ++k) events.emplace_back(here * unit(random), kill);
    RunTimeline(here, events);

    // Unplugged cleanly, as a desktop ejects a drive.
    AwayPeriod period;
    period.running = td.running();
    period.other_drive = p.other_drive;
    period.told_before = terminals.told_ok.load();
    period.away = Clock::now();
    if (p.at_look) ++f.look_tries;
    const bool at_look = p.at_look && drives[current]->UnmountAtLook(kLookSeconds);
    f.look_unmounts += at_look ? 1 : 0;
    switch (at_look ? qk::bench::LoopDrive::Unmounted::kAtOnce
                    : drives[current]->Unmount(kBusySeconds)) {
      case qk::bench::LoopDrive::Unmounted::kAtOnce:
        break;
      case qk::bench::LoopDrive::Unmounted::kAfterBusy:
        ++f.busy_unmounts;
        break;
      case qk::bench::LoopDrive::Unmounted::kLazy:
        ++f.busy_unmounts;
        ++f.lazy_unmounts;
        f.Note("the drive was busy for " + std::to_string(static_cast<int>(kBusySeconds)) +
               " s and was unmounted lazily");
        break;
      case qk::bench::LoopDrive::Unmounted::kFailed:
        f.complete = false;
        f.Note("the drive cannot be unmounted: " + drives[current]->error());
        break;
    }
    if (!f.complete) break;
    ++f.rounds;
    // Its mount point goes as an automounter removes it (unless something
    // was made in it).
    bool removed = false;
    if (p.point_removed) {
      watch.OwnChange();
      removed = ::rmdir(point.c_str()) == 0;
      if (removed) {
        ++f.points_removed;
      } else {
        watch.OwnChangeFailed();
        f.Note("the bare mount point cannot be removed: " + std::string(std::strerror(errno)));
      }
    }
    const double gone = away_for(random);
    events.clear();
    if (p.stop != 0) {
      const double at = gone * 0.5 * unit(random);
      events.emplace_back(at, stop);
      if (p.stop == 1)
        events.emplace_back(at + (gone - at) * (0.3 + 0.6 * unit(random)), [&] {
          if (start()) ++f.restarts_away;
        });
    }
    for (int k = 0; k < p.kills_away; ++k) events.emplace_back(gone * unit(random), kill);
    RunTimeline(gone, events);

    // Plugged back: the mount point made again where it went (nobody else
    // may have made it), nothing in it.
    if (removed) {
      if (::access(point.c_str(), F_OK) == 0) {
        ++f.bare_entries;
        f.NoteStray("the mount point was made while the drive was away: " + point);
        LookBare(point, "while the drive was away", &f);
      } else {
        watch.OwnChange();
        ::mkdir(point.c_str(), 0755);
      }
      watch.WatchBare();
    } else {
      LookBare(point, "while the drive was away", &f);
    }
    if (p.other_drive) {
      current = 1;
    } else if (p.other_device) {
      if (drives[current]->Attach(true)) {
        ++f.other_devices;
      } else {
        f.Note("the drive stays on its loop device: " + drives[current]->error());
      }
    }
    if (!drives[current]->Mount(point)) {
      f.complete = false;
      f.Note("the drive cannot be mounted again: " + drives[current]->error());
      break;
    }
    f.devices.insert(drives[current]->device());
    period.back = Clock::now();
    period.told_after = terminals.told_ok.load();
    f.away_seconds += std::chrono::duration<double>(period.back - period.away).count();
    f.told_away += period.told_after - period.told_before;
    periods.push_back(period);
    if (p.stop == 2) {
      Sleep(unit(random));
      if (start()) ++f.restarts_back;
    }
  }

  // The last life, with the drive there, stores what waits: once the
  // terminals stop, it is given the time to.
  if (!td.running() && drives[current]->mounted()) start();
  Sleep(std::max(o.seconds, kLastLifeSeconds));
  terminals.Stop();
  const auto stopped = Clock::now();
  while (td.running() && SpooledFiles(inst) > 0 && Since(stopped) < kDrainSeconds) Sleep(0.1);
  f.drain_seconds = Since(stopped);
  if (const uint64_t left = SpooledFiles(inst); left > 0)
    f.Note(std::to_string(left) + " files still waited in the spool " +
           std::to_string(static_cast<int>(f.drain_seconds)) + " s after the terminals stopped");
  if (td.running()) {
    f.exit_code = td.Terminate(kExitWaitMs, &f.exit_seconds);
    ended_at.push_back(Clock::now());
    f.after_exit = HostsAfterExit(inst, last_start);
  }
  hosts.WaitAll();
  f.kills = hosts.Kills();
  f.hosts_ended_by_bench += qk::bench::KillHosts(prefix);

  // What the log must say: a TesselDesk that ran through a time the drive
  // was away, while a put was told OK, and on until it was back for a
  // while, said it away and back; each TesselDesk says it away at most
  // once each time.
  const DriveLines lines = CountDriveLines(inst.data + "/commlog.txt", point);
  f.away_lines = lines.away;
  f.back_lines = lines.back;
  f.other_lines = lines.other;
  f.kept_lines = lines.kept;
  for (const AwayPeriod& p : periods) {
    auto in = [](const std::vector<Clock::time_point>& v, Clock::time_point from,
                 Clock::time_point to) {
      return static_cast<uint64_t>(std::count_if(
          v.begin(), v.end(), [&](Clock::time_point t) { return t >= from && t <= to; }));
    };
    const auto settled = p.back + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(kBackSeconds));
    f.away_lines_max += (p.running ? 1 : 0) + in(started_at, p.away, p.back);
    const bool quiet = in(started_at, p.away, settled) + in(ended_at, p.away, settled) == 0;
    if (p.running && quiet && !p.other_drive && p.told_after > p.told_before &&
        p.back - p.away >= std::chrono::seconds(2))
      ++f.lines_due;
  }

  const std::string keep = o.keep ? root : std::string();
  if (o.other_drive) {
    // The first drive, plugged in elsewhere to be looked at.
    const std::string first = root + "/first";
    if (current != 1 || !qk::paths::MakeFolders(first) || !drives[0]->Mount(first)) {
      f.complete = false;
      f.Note("the first drive cannot be looked at: " + drives[0]->error());
    } else {
      const std::string folders[2] = {first + inst.recv.substr(named.size()), inst.recv};
      CheckTwoDrives(mode, inst, folders, inst.recv, terminals.logs, keep, &f);
      drives[0]->Unmount(kBusySeconds);
    }
  } else {
    CheckPuts(mode, inst, terminals.logs, qk::bench::CheckRules{}, keep, &f);
  }
  // The drive unplugged for good: the file system above holds nothing at
  // its mount point, and nothing was made or written there meanwhile.
  if (drives[current]->Unmount(kBusySeconds) == qk::bench::LoopDrive::Unmounted::kFailed)
    f.Note("the drive cannot be unmounted at the end: " + drives[current]->error());
  LookBare(point, "at the end", &f);
  for (const std::string& e : qk::bench::ListFolder(media)) {
    if (e == "STICK") continue;
    ++f.bare_entries;
    f.NoteStray("beside the mount point at the end: " + media + "/" + e);
  }
  f.bare_changes = watch.Count();
  for (const std::string& s : watch.Seen()) f.NoteStray("under the bare mount point, " + s);
  if (o.keep) WriteRecord(root, f);
  return f;
}

// ----------------------------------------------------------------- auto

// A terminal of the automatic runs: a listening library handle (its own
// server host) serving the files of its folder. The folder is both its send
// folder (files asked for) and its receive folder, where the endpoint
// deletes what it is asked to delete.
struct ServingTerminal {
  std::string folder, staging;
  QKCOMM_HANDLE handle = 0;
  std::unique_ptr<qk::testing::ReservedLoopbackPort> port;
  uint32_t seq = 0;
  int current[kFilesPerTerminal];
};

struct ServedVersion {
  int terminal = 0, file = 0;
  uint32_t seq = 0, size = 0;
  uint64_t born = 0, told = 0;
  bool deleted = false;
};

std::string FileName(int k) { return "f" + std::to_string(k) + ".dat"; }

class Terminals {
 public:
  Terminals(int n, const std::string& root) : random_(4242) {
    for (int t = 0; t < n; ++t) {
      auto s = std::make_unique<ServingTerminal>();
      s->folder = root + "/terminals/" + std::to_string(t);
      s->staging = s->folder + ".new";
      qk::paths::MakeFolders(s->folder);
      qk::paths::MakeFolders(s->staging);
      s->port = std::make_unique<qk::testing::ReservedLoopbackPort>();
      std::fill(std::begin(s->current), std::end(s->current), -1);
      terminals_.push_back(std::move(s));
    }
  }
  ~Terminals() { Close(); }

  // Every terminal listens; false when one cannot.
  bool Listen() {
    for (auto& s : terminals_) {
      QKCOMM_HTInfo info{};
      info.id = 0xFFFF;
      info.kind = QKPORT_SOCK;
      info.port = s->port->port();
      std::snprintf(info.ipaddr, sizeof info.ipaddr, "127.0.0.1");
      QKCOMM_Param param{};
      std::snprintf(param.send_folder, sizeof param.send_folder, "%s/", s->folder.c_str());
      std::snprintf(param.recv_folder, sizeof param.recv_folder, "%s/", s->folder.c_str());
      s->handle = qkcommCreateHTHandle(&info, &param);
      if (s->handle == 0 || qkcommListen(s->handle) != QKCOMM_OK) return false;
    }
    return true;
  }

  void Close() {
    for (auto& s : terminals_) {
      if (s->handle == 0) continue;
      qkcommStopListening(s->handle);
      qkcommCloseHTHandle(s->handle);
      s->handle = 0;
    }
  }

  // Notes each file the PC deleted since the last call (in round `round`)
  // and, when `refill`, puts a new version in its place.
  uint64_t Refill(uint64_t round, bool refill) {
    uint64_t deleted = 0;
    for (std::size_t t = 0; t < terminals_.size(); ++t) {
      ServingTerminal& s = *terminals_[t];
      for (int k = 0; k < kFilesPerTerminal; ++k) {
        const std::string path = s.folder + "/" + FileName(k);
        if (s.current[k] >= 0 && ::access(path.c_str(), F_OK) != 0) {
          ServedVersion& v = versions_[static_cast<std::size_t>(s.current[k])];
          v.deleted = true;
          v.told = round;
          s.current[k] = -1;
          ++deleted;
        }
        if (!refill || s.current[k] >= 0) continue;
        ServedVersion v;
        v.terminal = static_cast<int>(t);
        v.file = k;
        v.seq = ++s.seq;
        v.size = random_() % 4 == 0 ? 1024 + random_() % (63 * 1024)
                                    : (512u << 10) + random_() % (2560u << 10);
        v.born = round;
        const std::string staged = s.staging + "/" + FileName(k);
        {
          std::ofstream out(staged, std::ios::binary | std::ios::trunc);
          const std::string bytes = qk::bench::VersionContent(v.terminal, v.seq, v.size);
          out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        ::rename(staged.c_str(), path.c_str());
        s.current[k] = static_cast<int>(versions_.size());
        versions_.push_back(v);
      }
    }
    return deleted;
  }

  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> out;
    for (const auto& s : terminals_) out.push_back(s->port->port());
    return out;
  }
  const std::vector<ServedVersion>& versions() const { return versions_; }

 private:
  std::vector<std::unique_ptr<ServingTerminal>> terminals_;
  std::vector<ServedVersion> versions_;
  std::mt19937 random_;
};

enum class RunEnd { kComplete, kIncomplete, kBusy, kNoAnswer, kLost, kTimeout };

// One automatic run through the remote-control service on `port`.
RunEnd RemoteRun(uint16_t port, double timeout_s) {
  const int fd = qk::testing::ConnectLoopback(port);
  if (fd < 0) return RunEnd::kNoAnswer;
  const char request[] = "Please Execute\t";
  if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof request - 1)) {
    ::close(fd);
    return RunEnd::kLost;
  }
  std::string got;
  const auto start = Clock::now();
  RunEnd end = RunEnd::kTimeout;
  while (Since(start) < timeout_s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      end = RunEnd::kLost;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("I am Busy Now\t") != std::string::npos) {
      end = RunEnd::kBusy;
      break;
    }
    if (got.find("Incomplete OK\t") != std::string::npos) {
      end = RunEnd::kIncomplete;
      break;
    }
    if (got.find("Complete OK\t") != std::string::npos) {
      end = RunEnd::kComplete;
      break;
    }
  }
  ::close(fd);
  return end;
}

Figures RunAuto(int mode, const Options& o, const std::string& root, const std::string& port_map) {
  Figures f;
  f.mode = mode;
  Installation inst;
  const std::string prefix = "lc" + std::to_string(::getpid()) + "A" + std::to_string(mode) + "_";
  const std::string snapshots = root + "/seen";
  if (!inst.Create(root, prefix, port_map) || !qk::paths::MakeFolders(snapshots)) {
    f.complete = false;
    f.Note("the folders cannot be made: " + root);
    return f;
  }
  Terminals terminals(o.terminals, root);
  const qk::testing::ReservedLoopbackPort remote;
  {
    tesseldesk::CParamData settings(inst.SettingsPath());
    tesseldesk::CParamData::CAutoCommParam& a = settings.AutoParam[0];
    for (uint16_t port : terminals.Ports()) a.targets.push_back(LoopbackTarget(port));
    a.RemoteStart = 1;
    a.ListenPort = remote.port();
    a.RecvDir = inst.recv + "/";
    a.SendDir = inst.send + "/";
    a.GetSameFile = mode;
    a.StopOnErr = 1;
    for (int k = 0; k < kFilesPerTerminal; ++k) {
      tesseldesk::CFileCmd get, del;
      get.code = tesseldesk::kCmdReceive;
      get.LocalFileName = get.RemoteFileName = FileName(k);
      del.code = tesseldesk::kCmdDelete;
      del.RemoteFileName = FileName(k);
      a.commands.push_back(get);
      a.commands.push_back(del);
    }
    if (!settings.SaveAll()) {
      f.complete = false;
      f.Note("the settings file cannot be written");
      return f;
    }
  }
  if (!terminals.Listen()) {
    f.complete = false;
    f.Note("a terminal cannot listen");
    return f;
  }
  uint64_t round = 0;
  terminals.Refill(round, true);

  qk::bench::StoreWatcher watcher(inst.recv,
                                  mode == tesseldesk::kSameFileOverwrite ? snapshots : "");
  if (!watcher.ok()) {
    f.complete = false;
    f.Note("the receive folder cannot be watched");
    return f;
  }
  std::mt19937 random(static_cast<uint32_t>(mode) * 977u + 3u);
  HostWatch hosts;
  TesselDeskChild td;
  uint64_t events_per_run = 0;  // store events of a whole run, measured on the first
  int kills = 0;
  for (int life = 0; f.complete; ++life) {
    if (!td.Start(inst, life)) {
      f.complete = false;
      f.Note("TesselDesk cannot be started");
      break;
    }
    const auto started = Clock::now();
    bool armed = false, killed = false;
    for (;;) {
      if (kills < o.kills && events_per_run > 0 && !armed) {
        watcher.Arm(td.pidfd(), 1 + random() % events_per_run);
        armed = true;
      }
      const uint64_t events_before = watcher.Events();
      const RunEnd end = RemoteRun(remote.port(), 600);
      Clock::time_point killed_at;
      if (armed && watcher.Fired(&killed_at)) {
        ++f.runs;
        ++f.killed_runs;
        killed = true;
        const pid_t pid = td.pid();
        hosts.Watch(qk::bench::FindHosts(pid, prefix, td.start_ticks()), killed_at);
        td.Reap();
        break;
      }
      if (end == RunEnd::kBusy || end == RunEnd::kNoAnswer) {
        if (Since(started) > 120) {
          f.complete = false;
          f.Note("TesselDesk took no run within 120 s of its start");
          break;
        }
        Sleep(0.2);
        continue;
      }
      if (end == RunEnd::kLost || end == RunEnd::kTimeout) {
        f.complete = false;
        f.Note(end == RunEnd::kLost ? "the remote-control connection ended without a result"
                                    : "a run gave no result within 600 s");
        break;
      }
      ++f.runs;
      ++(end == RunEnd::kComplete ? f.complete_runs : f.incomplete_runs);
      if (events_per_run == 0)
        events_per_run = std::max<uint64_t>(1, watcher.Events() - events_before);
      f.counted += terminals.Refill(++round, true);
      if (kills >= o.kills && Since(started) >= o.seconds) break;
    }
    watcher.Disarm();
    if (!killed) {
      // The last life (or one that went wrong) ends cleanly.
      const uint64_t since = td.start_ticks();
      f.exit_code = td.Terminate(kExitWaitMs, &f.exit_seconds);
      f.after_exit = HostsAfterExit(inst, since);
      break;
    }
    ++kills;
    // The killed one's hosts may still be at work on a terminal: the
    // terminals' folders are looked at once they are gone. One that
    // outlives the watch is ended here, or its target could not be reached
    // again (its channel name is taken).
    hosts.WaitLast();
    f.hosts_ended_by_bench += qk::bench::KillHosts(prefix);
    f.counted += terminals.Refill(++round, true);
  }
  f.counted += terminals.Refill(++round, false);
  terminals.Close();
  hosts.WaitAll();
  f.kills = hosts.Kills();
  f.hosts_ended_by_bench += qk::bench::KillHosts(prefix);
  f.overflowed = watcher.Overflowed();

  // The check.
  std::set<VersionKey> seen;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(snapshots, ec)) {
    const std::vector<qk::bench::Piece> p =
        qk::bench::ScanVersions(qk::bench::ReadWholeFile(e.path().string()));
    if (p.size() == 1 && p[0].whole) seen.insert(p[0].key);
  }
  const std::map<VersionKey, Where> elsewhere = VersionsElsewhere(inst);
  std::map<std::string, std::vector<int>> entries = qk::bench::FolderEntriesByName(inst.recv, mode);
  const std::string folder = inst.recv + "/";
  qk::bench::CheckRules rules;
  rules.doubled_is_stray = false;  // a file whose delete never came is fetched again
  rules.seen_whole = &seen;
  for (int k = 0; k < kFilesPerTerminal; ++k) {
    std::vector<GivenVersion> versions;
    for (const ServedVersion& s : terminals.versions()) {
      if (s.file != k) continue;
      GivenVersion v;
      v.key = {s.terminal, s.seq};
      v.size = s.size;
      v.counts = s.deleted;
      v.born = s.born;
      v.told = s.deleted ? s.told : UINT64_MAX;
      versions.push_back(v);
    }
    const std::string name = FileName(k);
    auto in_folder = entries.find(name);
    const qk::bench::NameCheck c = qk::bench::CheckStoredName(
        mode, folder, name, versions,
        in_folder == entries.end() ? std::vector<int>{} : in_folder->second, 0, rules);
    if (in_folder != entries.end()) entries.erase(in_folder);
    AddCheck(c, elsewhere, name, &f);
  }
  AddUnclaimed(entries, mode, &f);
  CountLeftovers(inst, &f);
  if (o.keep) {
    std::ofstream served(root + "/versions.txt");
    served << "# terminal file version size made-in-round deleted-in-round (- not deleted)\n";
    for (const ServedVersion& s : terminals.versions()) {
      served << s.terminal << ' ' << FileName(s.file) << ' ' << s.seq << ' ' << s.size << ' '
             << s.born << ' ';
      if (s.deleted) {
        served << s.told << '\n';
      } else {
        served << "-\n";
      }
    }
    WriteRecord(root, f);
  }
  return f;
}

// ----------------------------------------------------------------- main

bool ParseMode(const std::string& s, int* mode) {
  const std::map<std::string, int> names = {{"append", 0}, {"0", 0},   {"newname", 1},
                                            {"new", 1},    {"1", 1},   {"overwrite", 2},
                                            {"2", 2},      {"all", -1}};
  auto at = names.find(s);
  if (at == names.end()) return false;
  *mode = at->second;
  return true;
}

// The whole of `s` as a number (a stray letter is no 0).
template <typename T>
bool ParseNumber(const std::string& s, T* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || errno != 0) {
    std::fprintf(stderr, "listen_crash: not a number: %s\n", s.c_str());
    return false;
  }
  if constexpr (std::is_integral_v<T>) {
    if (v != static_cast<double>(static_cast<long>(v)) || v < -1e9 || v > 1e9) {
      std::fprintf(stderr, "listen_crash: not a whole number: %s\n", s.c_str());
      return false;
    }
  }
  *out = static_cast<T>(v);
  return true;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: listen_crash [N [K [MODE [SECONDS]]]]\n"
      "                    [--auto | --two | --alternate [--slow] | --full-disk |\n"
      "                     --drive-away [--rounds R] [--other-drive] [--link]] [--keep]\n"
      "  N terminals (1-64, default 8; --full-disk 4), K kills (default 10; --two,\n"
      "  --alternate: of each instance; --drive-away 5), MODE append|newname|overwrite|all\n"
      "  (default all), SECONDS per TesselDesk life (default 3; --drive-away: the drive's\n"
      "  stay between times away); --slow: instance A's opens of receive files held about\n"
      "  3 s (--alternate only, root only); --drive-away: the receive folder on a drive\n"
      "  that goes away R times (default 10), one of them for good with --other-drive,\n"
      "  another drive taking its place, --link: the folder named through a link to the\n"
      "  drive's mount point (root only)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  std::vector<std::string> positional;
  int kinds = 0;
  bool rounds_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--auto" || a == "--two" || a == "--alternate" || a == "--full-disk" ||
        a == "--drive-away") {
      o.kind = a == "--auto"        ? Kind::kAuto
               : a == "--two"       ? Kind::kTwo
               : a == "--alternate" ? Kind::kAlternate
               : a == "--full-disk" ? Kind::kFullDisk
                                    : Kind::kDriveAway;
      ++kinds;
    } else if (a == "--rounds") {
      if (i + 1 >= argc || !ParseNumber(std::string(argv[++i]), &o.rounds)) return Usage();
      rounds_given = true;
    } else if (a == "--other-drive") {
      o.other_drive = true;
    } else if (a == "--link") {
      o.link = true;
    } else if (a == "--slow") {
      o.slow = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() > 4 || kinds > 1 || (o.slow && o.kind != Kind::kAlternate) ||
      ((rounds_given || o.other_drive || o.link) && o.kind != Kind::kDriveAway))
    return Usage();
  if (o.kind == Kind::kFullDisk) o.terminals = 4;
  if (o.kind == Kind::kDriveAway) o.kills = 5;
  if (positional.size() > 0 && !ParseNumber(positional[0], &o.terminals)) return Usage();
  if (positional.size() > 1 && !ParseNumber(positional[1], &o.kills)) return Usage();
  if (positional.size() > 2 && !ParseMode(positional[2], &o.mode)) return Usage();
  if (positional.size() > 3 && !ParseNumber(positional[3], &o.seconds)) return Usage();
  if (o.terminals < 1 || o.terminals > 64 || o.kills < 0 || o.seconds <= 0 || o.rounds < 1 ||
      (o.other_drive && o.rounds < 2))
    return Usage();
  // Before any thread starts: a mount namespace of this process's own for
  // the small file system or the drive.
  if (o.kind == Kind::kFullDisk || o.kind == Kind::kDriveAway)
    o.private_mounts = qk::bench::PrivateMounts(&o.no_mounts);

  // Everything of the run lives below one folder, this process's own
  // folders too, so neither its library nor its hosts touch an installation.
  std::string root = qk::paths::TempFolder() + "/listen_crash.XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("listen_crash: mkdtemp");
    return 2;
  }
  for (const char* sub : {"/bench_tmp", "/bench_data", "/bench_common", "/bench_registry"})
    qk::paths::MakeFolders(root + sub);
  ::setenv("TMPDIR", (root + "/bench_tmp").c_str(), 1);
  ::setenv("QK_DATA_DIR", (root + "/bench_data").c_str(), 1);
  ::setenv("QK_COMMON_APPDATA", (root + "/bench_common").c_str(), 1);
  ::setenv("QK_REGISTRY_ROOT", (root + "/bench_registry").c_str(), 1);
  ::setenv("QK_IPC_PREFIX", ("lc" + std::to_string(::getpid()) + "B_").c_str(), 1);
  // The fixed ports go to loopback ports where nobody answers: the
  // discovery datagram of a wireless connect (65005) and the Name-IP
  // service (65020, 65021). The same map serves TesselDesk.
  const qk::testing::ReservedLoopbackPort discovery(SOCK_DGRAM), registration(SOCK_DGRAM),
      query(SOCK_DGRAM);
  const std::string port_map = "65005=" + std::to_string(discovery.port()) +
                               ",65020=" + std::to_string(registration.port()) +
                               ",65021=" + std::to_string(query.port());
  ::setenv("QK_PORT_MAP", port_map.c_str(), 1);

  const char* const kind_names[] = {
      "",
      " (automatic runs)",
      " (two instances)",
      " (two instances, puts alternating)",
      " (full disk)",
      o.other_drive ? (o.link ? " (drive away through a link, another drive)"
                              : " (drive away, another drive)")
                    : (o.link ? " (drive away through a link)" : " (drive away)")};
  std::printf("listen crash%s: %d terminals, %d kills%s, %.0f s per TesselDesk life, mode %s\n",
              kind_names[static_cast<int>(o.kind)], o.terminals, o.kills,
              TwoInstances(o.kind) ? " of each instance" : "", o.seconds,
              o.mode < 0 ? "all" : kModeNames[o.mode]);
  if (o.kind == Kind::kDriveAway)
    std::printf("the drive goes away %d times for %.0f-%.0f s (as root only)\n", o.rounds,
                kAwayMinSeconds, kAwayMaxSeconds);
  if (o.slow)
    std::printf(
        "instance A's opens of files in the receive folder to be held %.1f-%.1f s (as "
        "root only)\n",
        kHoldMinMs / 1000.0, kHoldMaxMs / 1000.0);
  qk::bench::PrintLoad("at the start");
  std::vector<int> modes = o.mode < 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{o.mode};
  const char* const dir_names[] = {"/listen-", "/auto-", "/two-", "/alt-", "/full-", "/drive-"};
  Figures all;
  bool met = true;
  std::size_t judged = 0;
  for (int mode : modes) {
    const std::string dir = root + dir_names[static_cast<int>(o.kind)] + std::to_string(mode);
    const auto start = Clock::now();
    Figures f;
    switch (o.kind) {
      case Kind::kListen:
        f = RunListen(mode, o, dir, port_map);
        break;
      case Kind::kAuto:
        f = RunAuto(mode, o, dir, port_map);
        break;
      case Kind::kTwo:
        f = RunTwo(mode, o, dir, port_map);
        break;
      case Kind::kAlternate:
        f = RunAlternate(mode, o, dir, port_map);
        break;
      case Kind::kFullDisk:
        f = RunFullDisk(mode, o, dir, port_map);
        break;
      case Kind::kDriveAway:
        f = RunDriveAway(mode, o, dir, port_map);
        break;
    }
    char title[96];
    std::snprintf(title, sizeof title, "mode %s (%.0f s):", kModeNames[mode], Since(start));
    std::error_code ec;
    if (!o.keep) fs::remove_all(dir, ec);
    if (f.skipped) {
      std::printf("%s\n", title);
      for (const std::string& n : f.notes) std::printf("  %s\n", n.c_str());
      std::printf("  target nothing lost in this mode: not judged\n");
      std::fflush(stdout);
      continue;
    }
    const bool mode_met = o.kind == Kind::kAuto        ? AutoMet(f)
                          : o.kind == Kind::kAlternate ? AlternateMet(f)
                          : o.kind == Kind::kDriveAway ? DriveMet(f)
                                                       : ListenMet(f);
    PrintFigures(title, f, o.kind);
    std::printf("  target nothing lost in this mode: %s\n", mode_met ? "met" : "NOT met");
    met = met && mode_met;
    ++judged;
    all.Add(f);
  }
  if (judged > 1) {
    all.notes.clear();
    all.stray_notes.clear();
    all.record.clear();
    PrintFigures("all modes:", all, o.kind);
  }
  qk::bench::PrintLoad("at the end");
  std::printf("target nothing lost: %s\n", judged == 0 ? "not judged" : met ? "met" : "NOT met");
  std::error_code ec;
  if (o.keep) {
    std::printf("folders kept: %s\n", root.c_str());
  } else {
    fs::remove_all(root, ec);
  }
  return judged == 0 ? 2 : met ? 0 : 1;
}
