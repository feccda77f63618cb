// A listening TesselDesk under many terminals for a set time: the real
// listen page and engine, the communication library and its server host
// programs serve N socket-server targets on loopback; N terminals, played
// by clients of the same library (their own client hosts), connect again
// and again and put files of mixed sizes (empty, small, about 1 MiB), under
// names of their own that are new each time or used again and again. Each
// same-file mode (append, new name, overwrite) runs in a process of its own
// for a third of the time; in each, the operator's Stop is pressed twice
// while the terminals send (the second time at the end), and listening is
// started again after the first.
//
// Afterwards every put the terminal saw succeed is looked for in the receive
// folder, byte for byte, by the rules of the mode: a version of its own
// (new name), one record of the file in the order put (append), or the
// file holds it or a version put after it (overwrite). Each version carries
// a header naming its terminal, number and size, and its bytes follow from
// those, so a record that is damaged, doubled or out of order is "wrong".
// Empty versions carry nothing: they are counted by their files (new name)
// or by the store lines of the communication log.
//
// Prints per mode and in all: puts the terminal saw succeed (and fail),
// files stored byte for byte and stored files per second (divided by the
// time the terminals sent), lost, wrong, late events (9101), failed opens
// (9089) and unreadable progress records; "target nothing lost: met" only
// when nothing is lost or wrong.
//
// Usage: listen_soak [N [seconds]]   (default 64 terminals, 180 s)
//   listen_soak --mode M N seconds   (one mode, in this process)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/put_terminal.h"
#include "bench/common/stored_check.h"
#include "bench/common/versions.h"
#include "commapi/qkcomm.h"
#include "platform/paths.h"
#include "platform/testing/children.h"
#include "platform/testing/loopback.h"
#include "platform/thread_queue.h"
#include "tesseldesk/engine/file_trans_thread.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/recv_store.h"
#include "tesseldesk/ui/logic/listen_comm_dlg.h"
#include "tesseldesk/ui/logic/tests/null_listen_view.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"

extern char** environ;

namespace {

using tesseldesk::CParamData;
using tesseldesk::SCommTarget;
using tesseldesk::ui::CListenCommDlg;
using tesseldesk::ui::CTesselDeskDoc;
using tesseldesk::ui::CTesselDeskView;
using tesseldesk::ui::IViewPage;
using Clock = std::chrono::steady_clock;

const char* const kModeNames[] = {"append", "new name", "overwrite"};

using qk::bench::GivenVersion;
using qk::bench::PutRecord;
using qk::bench::TerminalLog;

// ------------------------------------------------------------ the check

struct Tally {
  uint64_t ok = 0, failed = 0, stored = 0, lost = 0, wrong = 0;
  uint64_t late = 0, failed_opens = 0, unreadable = 0, rescued = 0;
  uint64_t stops = 0;
  std::vector<std::string> notes;  // what was lost or wrong, the first ones

  void Note(const std::string& what) {
    if (notes.size() < 20) notes.push_back(what);
  }
};

// The versions of `name` terminal `t` put, checked in the receive folder:
// stored by the rule of the mode, in the order received, each one stored
// (the log) before the next replaced it.
void CheckName(int mode, int t, const std::string& recv, const std::string& name,
               const std::vector<PutRecord>& puts, const std::vector<int>& numbered,
               const std::map<std::string, uint64_t>& store_lines, Tally* tally) {
  const std::vector<GivenVersion> versions = qk::bench::GivenVersions(t, puts);
  qk::bench::CheckRules rules;
  rules.ordered_new_names = true;
  rules.overwrite_needs_store_lines = true;
  auto lines = store_lines.find(recv + name);
  const qk::bench::NameCheck c = qk::bench::CheckStoredName(
      mode, recv, name, versions, numbered, lines == store_lines.end() ? 0 : lines->second, rules);
  tally->stored += c.stored.size();
  tally->lost += c.missing.size() + c.missing_empty;
  tally->wrong += c.strays.size();
  for (const qk::bench::VersionKey& k : c.missing) tally->Note("lost: " + name + " version " + std::to_string(k.seq));
  if (c.missing_empty > 0) tally->Note("lost: " + std::to_string(c.missing_empty) + " empty versions of " + name);
  for (const std::string& what : c.strays) tally->Note("wrong: " + what);
}

// ------------------------------------------------------------- one mode

// Serves the UI thread until `done` or `seconds` have passed.
template <class F>
bool Serve(F done, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  while (!done()) {
    if (Clock::now() > until) return false;
    q.PumpPending();
    q.WaitMessage(20);
  }
  return true;
}

std::size_t LiveHosts() {
  return qk::testing::RunningChildren(::getpid(), "QKCommClient").size() +
         qk::testing::RunningChildren(::getpid(), "QKCommServer").size();
}

int RunMode(int mode, int n, double seconds) {
  tesseldesk::ui::testing::ViewSandbox sandbox;
  const std::string prefix = "soak" + std::to_string(::getpid()) + "_";
  ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  const std::string root = sandbox.box.root();
  const std::string recv = root + "/recv/";
  for (const std::string sub : {"/send", "/recv", "/terminals"}) tesseldesk::CreateFolderTree(root + sub);

  std::vector<std::unique_ptr<qk::testing::ReservedLoopbackPort>> ports;
  {
    CParamData file(sandbox.SettingsPath());
    for (int t = 0; t < n; ++t) {
      ports.push_back(std::make_unique<qk::testing::ReservedLoopbackPort>());
      SCommTarget target;
      target.head.kind = QKPORT_SOCKSV;
      target.head.port = ports.back()->port();
      target.SetAddressText("127.0.0.1");
      char name[32];
      std::snprintf(name, sizeof name, "127.0.0.1_%02d", t);
      target.name = name;
      target.Select = 1;
      file.ListenParam.targets.push_back(target);
      tesseldesk::CreateFolderTree(root + "/terminals/" + std::to_string(t));
    }
    file.ListenParam.RecvDir = recv;
    file.ListenParam.SendDir = root + "/send/";
    file.ListenParam.GetSameFile = mode;
    file.ListenParam.AutoExitOnListening = 0;
    if (!file.SaveAll()) {
      std::fprintf(stderr, "listen_soak: the settings file cannot be written\n");
      return 2;
    }
  }

  tesseldesk::ui::testing::FakeHost host;
  CTesselDeskDoc doc(sandbox.SettingsPath());
  CTesselDeskView view(doc, host, host.clock);
  tesseldesk::ui::testing::NullListenView widget;
  CListenCommDlg* page = nullptr;
  if (!view.OnInitialUpdate([&](int k) -> std::unique_ptr<IViewPage> {
        if (k != tesseldesk::ui::kPageListen) return nullptr;
        auto p = std::make_unique<CListenCommDlg>(view, doc);
        if (!p->Create()) return nullptr;
        p->SetView(&widget);
        page = p.get();
        return p;
      }) ||
      page == nullptr) {
    std::fprintf(stderr, "listen_soak: the listen page cannot be made\n");
    return 2;
  }
  view.ShowPage(tesseldesk::ui::kPageListen);

  Tally tally;
  auto listening = [&] { return page->LastState() == tesseldesk::kCommStateListening; };
  auto start = [&] {
    page->OnStartClicked();
    if (!Serve(listening, 120)) std::fprintf(stderr, "listen_soak: not every target listens after 120 s\n");
  };
  auto stop = [&] {
    page->OnStopClicked();
    ++tally.stops;
    if (!Serve([&] { return !page->IsBusy(); }, 300))
      std::fprintf(stderr, "listen_soak: the page is still busy 300 s after Stop\n");
  };

  start();
  std::atomic<bool> stop_terminals{false};
  std::atomic<int> terminals_ended{0};
  std::vector<TerminalLog> logs(static_cast<std::size_t>(n));
  std::vector<std::thread> terminals;
  const auto traffic_start = Clock::now();
  for (int t = 0; t < n; ++t) {
    terminals.emplace_back(qk::bench::RunPutTerminal, t, ports[static_cast<std::size_t>(t)]->port(),
                           root + "/terminals/" + std::to_string(t), qk::bench::SizeMix{},
                           std::cref(stop_terminals), &logs[static_cast<std::size_t>(t)], &terminals_ended,
                           qk::bench::PutPlan{});
  }
  // Stop in the middle of the traffic, start again, and Stop again at the
  // end while the terminals still send.
  Serve([] { return false; }, seconds / 2);
  stop();
  start();
  Serve([] { return false; }, seconds / 2);
  stop();
  stop_terminals = true;
  const double traffic_seconds = std::chrono::duration<double>(Clock::now() - traffic_start).count();
  // The terminals' library calls end on their own; the page is served
  // meanwhile.
  Serve([&] { return terminals_ended.load() == n; }, 600);
  for (std::thread& th : terminals) th.join();
  Serve([&] { return !page->IsBusy(); }, 300);
  tesseldesk::CFileTransThread::WaitAllEnded(60000);
  const bool hosts_gone = Serve([] { return LiveHosts() == 0; }, 60);

  const std::vector<std::string> texts = qk::bench::CommLogTexts(sandbox.box.data() + "/commlog.txt");
  const std::map<std::string, uint64_t> store_lines = qk::bench::StoreLineCounts(texts);
  for (const std::string& text : texts) {
    if (text == "待ち受け終了後のイベントなので破棄") ++tally.late;
    if (text.find("のオープンに失敗しました(") != std::string::npos) ++tally.failed_opens;
    if (text.rfind("進捗情報を読み出せませんでした", 0) == 0) ++tally.unreadable;
    if (text.rfind("ファイルコピーに失敗したため", 0) == 0) ++tally.rescued;
  }
  // The first few late or unreadable records with the log lines around
  // them, to tell what they belonged to.
  int shown = 0;
  for (std::size_t i = 0; i < texts.size() && shown < 3; ++i) {
    if (texts[i] != "待ち受け終了後のイベントなので破棄" && texts[i].rfind("進捗情報を読み出せませんでした", 0) != 0)
      continue;
    ++shown;
    std::printf("  around log line %zu:\n", i);
    for (std::size_t j = i >= 6 ? i - 6 : 0; j < std::min(texts.size(), i + 3); ++j)
      std::printf("    %s%s\n", j == i ? "> " : "  ", texts[j].c_str());
  }
  uint64_t connects = 0, connect_failures = 0;
  std::map<std::string, std::vector<int>> in_folder = qk::bench::FolderEntriesByName(recv, mode);
  for (int t = 0; t < n; ++t) {
    const TerminalLog& log = logs[static_cast<std::size_t>(t)];
    tally.ok += log.ok;
    tally.failed += log.failed;
    connects += log.connects;
    connect_failures += log.connect_failures;
    for (const auto& [name, puts] : log.by_name) {
      auto entries = in_folder.find(name);
      CheckName(mode, t, recv, name, puts, entries == in_folder.end() ? std::vector<int>{} : entries->second,
                store_lines, &tally);
      if (entries != in_folder.end()) in_folder.erase(entries);
    }
  }
  // Whatever no put's check took (a temporary name, a numbered name in
  // another mode) was not stored by the rule.
  for (const auto& [name, numbers] : in_folder) {
    tally.wrong += numbers.size();
    tally.Note("wrong: no version of this name was put: " + name);
  }
  view.OnDestroy();

  std::printf("mode %s: %d terminals, %.0f s, Stop pressed %" PRIu64 " times; connections %" PRIu64
              " (%" PRIu64 " refused while stopped or starting)\n",
              kModeNames[mode], n, seconds, tally.stops, connects, connect_failures);
  std::printf("  stored files per second: %.1f (%" PRIu64 " stored byte for byte in %.1f s of traffic)\n",
              traffic_seconds > 0 ? double(tally.stored) / traffic_seconds : 0.0, tally.stored, traffic_seconds);
  for (const std::string& note : tally.notes) std::printf("  %s\n", note.c_str());
  if (!hosts_gone) std::printf("  a host program outlived its session\n");
  // One line the parent adds up.
  std::printf("RESULT %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
              " %" PRIu64 " %" PRIu64 " %d %.3f\n",
              tally.ok, tally.failed, tally.stored, tally.lost, tally.wrong, tally.late, tally.failed_opens,
              tally.unreadable, tally.rescued, hosts_gone ? 0 : 1, traffic_seconds);
  std::fflush(stdout);
  return 0;
}

// ------------------------------------------------------------- the parent

struct Totals {
  uint64_t v[9] = {};
  int hosts_left = 0;
  double traffic_seconds = 0;
};

// Runs one mode in a child process of this program; its RESULT line added
// to `totals`, its other lines passed on.
bool RunChild(int mode, int n, double seconds, Totals* totals) {
  int out[2];
  if (::pipe(out) != 0) return false;
  const std::string self = qk::paths::ProgramFolder() + "/listen_soak";
  const std::string m = std::to_string(mode), count = std::to_string(n), secs = std::to_string(seconds);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--mode"),
                             const_cast<char*>(m.c_str()), const_cast<char*>(count.c_str()),
                             const_cast<char*>(secs.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return false;
  }
  FILE* in = ::fdopen(out[0], "r");
  char line[4096];
  bool got = false;
  while (std::fgets(line, sizeof line, in)) {
    uint64_t v[9];
    int hosts = 0;
    double traffic = 0;
    if (std::sscanf(line,
                    "RESULT %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                    " %" SCNu64 " %" SCNu64 " %d %lf",
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &hosts, &traffic) == 11) {
      for (int i = 0; i < 9; ++i) totals->v[i] += v[i];
      totals->hosts_left += hosts;
      totals->traffic_seconds += traffic;
      got = true;
      continue;
    }
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) std::printf("mode %s: the run ended without its figures (status %d)\n", kModeNames[mode], status);
  return got;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a;
  in >> a;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The hosts' progress windows are drawn off screen; their toolkit's
  // warnings about it would bury the figures.
  ::setenv("QT_LOGGING_RULES", "*.warning=false", 0);
  if (argc == 5 && std::strcmp(argv[1], "--mode") == 0) {
    const int mode = std::atoi(argv[2]);
    const int n = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    if (mode < 0 || mode > 2 || n <= 0 || seconds <= 0) return 2;
    return RunMode(mode, n, seconds);
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 64;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 180;
  if (n <= 0 || n > 512 || seconds <= 0) {
    std::fprintf(stderr, "usage: listen_soak [N (1-512) [seconds]]\n");
    return 2;
  }
  std::printf("listen soak: %d terminals, %.0f s in all (a third per same-file mode), load average %s\n", n,
              seconds, LoadAverage().c_str());
  std::fflush(stdout);
  Totals totals;
  bool complete = true;
  for (int mode = 0; mode < 3; ++mode) complete = RunChild(mode, n, seconds / 3, &totals) && complete;
  const uint64_t* v = totals.v;
  std::printf("puts the terminal saw succeed: %" PRIu64 " (and %" PRIu64 " fail)\n", v[0], v[1]);
  std::printf("files stored byte for byte: %" PRIu64 "\n", v[2]);
  std::printf("stored files per second: %.1f (in %.1f s of traffic)\n",
              totals.traffic_seconds > 0 ? double(v[2]) / totals.traffic_seconds : 0.0, totals.traffic_seconds);
  std::printf("lost: %" PRIu64 "\n", v[3]);
  std::printf("wrong: %" PRIu64 "\n", v[4]);
  std::printf("late events: %" PRIu64 "\n", v[5]);
  std::printf("failed opens: %" PRIu64 "\n", v[6]);
  std::printf("unreadable progress records: %" PRIu64 "\n", v[7]);
  std::printf("files rescued or kept elsewhere: %" PRIu64 "\n", v[8]);
  std::printf("host programs left running: %d\n", totals.hosts_left);
  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  const bool met = complete && v[0] > 0 && v[3] == 0 && v[4] == 0 && v[2] == v[0];
  std::printf("target nothing lost: %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
