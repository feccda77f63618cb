// Usage: listen_crash [N [K [MODE [SECONDS]]]] [--auto] [--keep]
//   N        terminals (1-64, default 8)
//   K        SIGKILLs of TesselDesk (default 10)
//   MODE     same-file mode: append, newname, overwrite, or all of them one
//            after the other (default all)
//   SECONDS  listen: how long a TesselDesk lives between kills, on average,
//            and how long the last one runs; --auto: how long runs go on
//            after the last kill (default 3)
//   --auto   automatic runs started by remote control, in place of listening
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
// lived on more than 2 s.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/figures.h"
#include "bench/common/put_terminal.h"
#include "bench/common/stored_check.h"
#include "bench/common/versions.h"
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

struct Options {
  int terminals = 8;
  int kills = 10;
  int mode = -1;  // -1: all three
  double seconds = 3;
  bool auto_mode = false;
  bool keep = false;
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
    for (const std::string& n : o.notes) Note(n);
  }
};

// Listen: everything told OK is stored by the rule, nothing stray.
bool ListenMet(const Figures& f) {
  return f.complete && f.counted > 0 && f.stored == f.counted && f.Strays() == 0;
}

// Auto: everything deleted is stored by the rule, no damage, no work folder
// left, no host of a killed TesselDesk lived on long.
bool AutoMet(const Figures& f) {
  return f.complete && f.counted > 0 && f.stored == f.counted &&
         f.temp_names + f.cut + f.mixed + f.empty == 0 && f.other_files == 0 &&
         f.work_folders == 0 && f.HostMax() <= kHostLimitSeconds && !f.HostOutlived();
}

void PrintFigures(const char* title, const Figures& f, bool auto_mode) {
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
  // The spool root of the data folder holds one folder per instance; the
  // root itself stays.
  for (const fs::directory_entry& e : fs::directory_iterator(inst.data + "/_spool", ec)) {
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

// Adds a name's check to the figures.
void AddCheck(const qk::bench::NameCheck& c, const std::map<VersionKey, Where>& elsewhere,
              const std::string& name, Figures* f) {
  f->stored += c.stored.size();
  for (const VersionKey& k : c.missing) Unstored(elsewhere, k, name, f);
  if (c.missing_empty > 0) {
    f->lost += c.missing_empty;
    f->Note("lost: " + std::to_string(c.missing_empty) + " empty versions of " + name);
  }
  f->cut += c.cut;
  f->mixed += c.mixed;
  f->empty += c.empty;
  f->doubled += c.doubled;
  f->out_of_order += c.out_of_order;
  for (const std::string& s : c.strays) f->NoteStray("stray, " + s);
}

// What no name's check took: temporary names and other files.
void AddUnclaimed(const std::map<std::string, std::vector<int>>& left, int mode, Figures* f) {
  for (const auto& [name, numbers] : left) {
    for (int k : numbers) {
      const std::string file =
          mode == tesseldesk::kSameFileNewName ? qk::bench::NumberedName(name, k) : name;
      if (!file.empty() && file[0] == '.') {
        ++f->temp_names;
        f->NoteStray("stray, temporary name: " + file);
      } else {
        ++f->other_files;
        f->NoteStray("stray, no version was given under this name: " + file);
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

  // The check.
  const std::map<VersionKey, Where> elsewhere = VersionsElsewhere(inst);
  const std::map<std::string, uint64_t> store_lines =
      qk::bench::StoreLineCounts(qk::bench::CommLogTexts(inst.data + "/commlog.txt"));
  std::map<std::string, std::vector<int>> entries = qk::bench::FolderEntriesByName(inst.recv, mode);
  const std::string folder = inst.recv + "/";
  for (int t = 0; t < o.terminals; ++t) {
    const qk::bench::TerminalLog& log = logs[static_cast<std::size_t>(t)];
    f.counted += log.ok;
    f.failed += log.failed;
    for (const auto& [name, puts] : log.by_name) {
      const std::vector<GivenVersion> versions = qk::bench::GivenVersions(t, puts);
      auto in_folder = entries.find(name);
      auto lines = store_lines.find(folder + name);
      const qk::bench::NameCheck c = qk::bench::CheckStoredName(
          mode, folder, name, versions,
          in_folder == entries.end() ? std::vector<int>{} : in_folder->second,
          lines == store_lines.end() ? 0 : lines->second, qk::bench::CheckRules{});
      if (in_folder != entries.end()) entries.erase(in_folder);
      AddCheck(c, elsewhere, name, &f);
    }
  }
  AddUnclaimed(entries, mode, &f);
  CountLeftovers(inst, &f);
  if (o.keep) {
    std::ofstream puts(root + "/puts.txt");
    puts << "# terminal name version size told-ok\n";
    for (int t = 0; t < o.terminals; ++t)
      for (const auto& [name, records] : logs[static_cast<std::size_t>(t)].by_name)
        for (const qk::bench::PutRecord& p : records)
          puts << t << ' ' << name << ' ' << p.seq << ' ' << p.size << ' ' << (p.ok ? 1 : 0)
               << '\n';
    WriteRecord(root, f);
  }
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

int Usage() {
  std::fprintf(
      stderr,
      "usage: listen_crash [N [K [MODE [SECONDS]]]] [--auto] [--keep]\n"
      "  N terminals (1-64, default 8), K kills (default 10), MODE append|newname|overwrite|all\n"
      "  (default all), SECONDS per TesselDesk life (default 3)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--auto") {
      o.auto_mode = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() > 4) return Usage();
  if (positional.size() > 0) o.terminals = std::atoi(positional[0].c_str());
  if (positional.size() > 1) o.kills = std::atoi(positional[1].c_str());
  if (positional.size() > 2 && !ParseMode(positional[2], &o.mode)) return Usage();
  if (positional.size() > 3) o.seconds = std::atof(positional[3].c_str());
  if (o.terminals < 1 || o.terminals > 64 || o.kills < 0 || o.seconds <= 0) return Usage();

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

  std::printf("listen crash%s: %d terminals, %d kills, %.0f s per TesselDesk life, mode %s\n",
              o.auto_mode ? " (automatic runs)" : "", o.terminals, o.kills, o.seconds,
              o.mode < 0 ? "all" : kModeNames[o.mode]);
  qk::bench::PrintLoad("at the start");
  std::vector<int> modes = o.mode < 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{o.mode};
  Figures all;
  bool met = true;
  for (int mode : modes) {
    const std::string dir = root + (o.auto_mode ? "/auto-" : "/listen-") + std::to_string(mode);
    const auto start = Clock::now();
    const Figures f =
        o.auto_mode ? RunAuto(mode, o, dir, port_map) : RunListen(mode, o, dir, port_map);
    const bool mode_met = o.auto_mode ? AutoMet(f) : ListenMet(f);
    char title[96];
    std::snprintf(title, sizeof title, "mode %s (%.0f s):", kModeNames[mode], Since(start));
    PrintFigures(title, f, o.auto_mode);
    std::printf("  target nothing lost in this mode: %s\n", mode_met ? "met" : "NOT met");
    met = met && mode_met;
    all.Add(f);
    std::error_code ec;
    if (!o.keep) fs::remove_all(dir, ec);
  }
  if (modes.size() > 1) {
    all.notes.clear();
    all.stray_notes.clear();
    all.record.clear();
    PrintFigures("all modes:", all, o.auto_mode);
  }
  qk::bench::PrintLoad("at the end");
  std::printf("target nothing lost: %s\n", met ? "met" : "NOT met");
  std::error_code ec;
  if (o.keep) {
    std::printf("folders kept: %s\n", root.c_str());
  } else {
    fs::remove_all(root, ec);
  }
  return met ? 0 : 1;
}
