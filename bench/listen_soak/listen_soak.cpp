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
// files stored byte for byte, lost, wrong, late events (9101), failed opens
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
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// --------------------------------------------------------------- versions

// The bytes of version `seq` of terminal `t`: empty, or a header line and
// bytes that follow from it.
std::string Content(int t, uint32_t seq, uint32_t size) {
  if (size == 0) return std::string();
  char header[64];
  const int n = std::snprintf(header, sizeof header, "QKSOAK %d %u %u\n", t, seq, size);
  std::string out(header, static_cast<std::size_t>(n));
  out.resize(size);
  uint64_t x = (uint64_t(t) << 32 | seq) * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = static_cast<std::size_t>(n); i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// The header at `at` of `data`: terminal, number, size; false when there is
// none.
bool ReadHeader(const std::string& data, std::size_t at, int* t, uint32_t* seq, uint32_t* size) {
  if (data.compare(at, 7, "QKSOAK ") != 0) return false;
  const std::size_t end = data.find('\n', at);
  if (end == std::string::npos || end - at > 60) return false;
  return std::sscanf(data.c_str() + at, "QKSOAK %d %u %u\n", t, seq, size) == 3;
}

std::string ReadFile(const std::string& path, bool* exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = in.good();
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct PutRecord {
  uint32_t seq;
  uint32_t size;
  bool ok;
};

// What one terminal did: its puts by name, in the order put.
struct TerminalLog {
  std::map<std::string, std::vector<PutRecord>> by_name;
  uint64_t ok = 0, failed = 0, connects = 0, connect_failures = 0;
};

// ------------------------------------------------------------- terminals

void SetText(char* field, std::size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

// Terminal `t` on the PC's port `port` until `stop`: connect, put one to
// four files, disconnect; again and again.
void RunTerminal(int t, uint16_t port, const std::string& folder, const std::atomic<bool>& stop,
                 TerminalLog* log, std::atomic<int>* ended) {
  struct Ended {
    std::atomic<int>* count;
    ~Ended() { count->fetch_add(1); }
  } mark{ended};
  std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 17u);
  uint32_t seq = 0;
  const std::string local = folder + "/put.dat";
  while (!stop.load()) {
    QKCOMM_HTInfo info{};
    info.id = 0xFFFF;
    info.kind = QKPORT_SOCK;
    info.port = port;
    SetText(info.ipaddr, sizeof info.ipaddr, "127.0.0.1");
    QKCOMM_Param param{};
    SetText(param.send_folder, sizeof param.send_folder, folder);
    SetText(param.recv_folder, sizeof param.recv_folder, folder);
    QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
    if (h == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    ++log->connects;
    if (qkcommConnect(h, 10) != QKCOMM_OK) {
      ++log->connect_failures;
      qkcommCloseHTHandle(h);
      // The PC is not listening (Stop was pressed): try again soon.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
      continue;
    }
    const int puts = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < puts && !stop.load(); ++i) {
      const uint32_t pick = random() % 100;
      const uint32_t size = pick < 15   ? 0
                            : pick < 90 ? 64 + random() % 8129
                                        : (1u << 20) - 32768 + random() % 65536;
      char name[32];
      if (random() % 2 == 0) {
        std::snprintf(name, sizeof name, "T%02dU%06u.DAT", t, seq + 1);
      } else {
        std::snprintf(name, sizeof name, "T%02dR%u.DAT", t, static_cast<unsigned>(random() % 2));
      }
      ++seq;
      {
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        const std::string bytes = Content(t, seq, size);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      const QKCOMM_RESULT r = qkcommPutFile(h, local.c_str(), name, 60);
      log->by_name[name].push_back({seq, size, r == QKCOMM_OK});
      ++(r == QKCOMM_OK ? log->ok : log->failed);
      if (r != QKCOMM_OK) break;
    }
    qkcommDisconnect(h, 10);
    qkcommCloseHTHandle(h);
  }
}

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

// The texts of the lines of "commlog.txt" (level, date, time and terminal
// id go; a code stays at the end of its text).
std::vector<std::string> LogFileTexts(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find('\t', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// The store lines of the log per destination path.
std::map<std::string, uint64_t> StoreLines(const std::vector<std::string>& texts) {
  std::map<std::string, uint64_t> out;
  for (const std::string& text : texts) {
    for (const char* tail : {"を追加書き込みで受信しました", "を名前を変えて保存で受信しました",
                             "を上書き保存で受信しました", "を受信しました"}) {
      const std::size_t n = std::strlen(tail);
      if (text.size() > n && text.compare(text.size() - n, n, tail) == 0) {
        ++out[text.substr(0, text.size() - n)];
        break;
      }
    }
  }
  return out;
}

// "NAME~k.EXT" of a file name.
std::string Numbered(const std::string& name, int k) {
  if (k == 0) return name;
  const std::size_t dot = name.rfind('.');
  return name.substr(0, dot) + "~" + std::to_string(k) + name.substr(dot);
}

void CheckName(int mode, int t, const std::string& recv, const std::string& name,
               const std::vector<PutRecord>& puts, const std::map<std::string, uint64_t>& store_lines,
               Tally* tally) {
  const std::string path = recv + name;
  uint64_t ok_puts = 0;
  for (const PutRecord& p : puts) ok_puts += p.ok ? 1 : 0;
  auto lines = store_lines.find(path);
  const uint64_t logged = lines == store_lines.end() ? 0 : lines->second;
  auto version_of = [&](uint32_t seq) -> const PutRecord* {
    for (const PutRecord& p : puts)
      if (p.seq == seq) return &p;
    return nullptr;
  };
  // One record at `at` of `data`: the version it is, or null when it is not
  // a whole, exact version of this terminal and name.
  auto record_at = [&](const std::string& data, std::size_t at, std::size_t* next) -> const PutRecord* {
    int rt = -1;
    uint32_t seq = 0, size = 0;
    if (!ReadHeader(data, at, &rt, &seq, &size) || rt != t) return nullptr;
    const PutRecord* p = version_of(seq);
    if (p == nullptr || p->size != size || data.size() - at < size) return nullptr;
    if (data.compare(at, size, Content(t, seq, size)) != 0) return nullptr;
    *next = at + size;
    return p;
  };

  if (mode == tesseldesk::kSameFileNewName) {
    // Every version is a file of its own, numbered in the order stored.
    std::set<uint32_t> found;
    uint64_t empty_files = 0;
    uint32_t last_seq = 0;
    for (int k = 0;; ++k) {
      bool exists = false;
      const std::string data = ReadFile(recv + Numbered(name, k), &exists);
      if (!exists) break;
      if (data.empty()) {
        ++empty_files;
        continue;
      }
      std::size_t next = 0;
      const PutRecord* p = record_at(data, 0, &next);
      if (p == nullptr || next != data.size() || found.count(p->seq) || p->seq < last_seq) {
        ++tally->wrong;
        tally->Note("wrong: " + Numbered(name, k));
        continue;
      }
      found.insert(p->seq);
      last_seq = p->seq;
    }
    uint64_t ok_empty = 0;
    for (const PutRecord& p : puts) {
      if (!p.ok) continue;
      if (p.size == 0) {
        ++ok_empty;
      } else if (found.count(p.seq)) {
        ++tally->stored;
      } else {
        ++tally->lost;
        tally->Note("lost: " + name + " version " + std::to_string(p.seq));
      }
    }
    const uint64_t kept = std::min(ok_empty, empty_files);
    tally->stored += kept;
    if (ok_empty > kept) {
      tally->lost += ok_empty - kept;
      tally->Note("lost: " + std::to_string(ok_empty - kept) + " empty versions of " + name);
    }
    return;
  }

  bool exists = false;
  const std::string data = ReadFile(path, &exists);
  if (mode == tesseldesk::kSameFileAppend) {
    // The versions one after the other, in the order put.
    std::set<uint32_t> found;
    uint32_t last_seq = 0;
    for (std::size_t at = 0; at < data.size();) {
      std::size_t next = 0;
      const PutRecord* p = record_at(data, at, &next);
      if (p == nullptr || found.count(p->seq) || p->seq < last_seq) {
        ++tally->wrong;
        tally->Note("wrong: " + name + " at byte " + std::to_string(at));
        break;
      }
      found.insert(p->seq);
      last_seq = p->seq;
      at = next;
    }
    uint64_t missing = 0;
    for (const PutRecord& p : puts) {
      if (!p.ok) continue;
      if (p.size == 0 ? logged >= ok_puts : found.count(p.seq) > 0) {
        ++tally->stored;
      } else {
        ++missing;
        tally->Note("lost: " + name + " version " + std::to_string(p.seq));
      }
    }
    tally->lost += missing;
    return;
  }

  // Overwrite: the file is the last version put well, or one put after it
  // (a put the terminal saw fail may still have been stored); each version
  // put well was stored once (the log) before the next replaced it.
  const PutRecord* last_ok = nullptr;
  for (const PutRecord& p : puts)
    if (p.ok) last_ok = &p;
  if (last_ok == nullptr) {
    if (exists && !data.empty()) {
      std::size_t next = 0;
      if (record_at(data, 0, &next) == nullptr || next != data.size()) {
        ++tally->wrong;
        tally->Note("wrong: " + name);
      }
    }
    return;
  }
  bool final_good = false;
  if (exists) {
    if (data.empty()) {
      for (const PutRecord& p : puts) final_good = final_good || (p.seq >= last_ok->seq && p.size == 0);
    } else {
      std::size_t next = 0;
      const PutRecord* p = record_at(data, 0, &next);
      final_good = p != nullptr && next == data.size() && p->seq >= last_ok->seq;
      if (p == nullptr || next != data.size()) {
        ++tally->wrong;
        tally->Note("wrong: " + name);
      }
    }
  }
  // Each put counts once: stored, or lost.
  const uint64_t stored = final_good ? std::min(ok_puts, logged) : 0;
  tally->stored += stored;
  if (stored < ok_puts) {
    tally->lost += ok_puts - stored;
    tally->Note("lost: " + name + (final_good ? " (store lines missing)" : " (last version missing)"));
  }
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
  for (int t = 0; t < n; ++t) {
    terminals.emplace_back(RunTerminal, t, ports[static_cast<std::size_t>(t)]->port(),
                           root + "/terminals/" + std::to_string(t), std::cref(stop_terminals),
                           &logs[static_cast<std::size_t>(t)], &terminals_ended);
  }
  // Stop in the middle of the traffic, start again, and Stop again at the
  // end while the terminals still send.
  Serve([] { return false; }, seconds / 2);
  stop();
  start();
  Serve([] { return false; }, seconds / 2);
  stop();
  stop_terminals = true;
  // The terminals' library calls end on their own; the page is served
  // meanwhile.
  Serve([&] { return terminals_ended.load() == n; }, 600);
  for (std::thread& th : terminals) th.join();
  Serve([&] { return !page->IsBusy(); }, 300);
  tesseldesk::CFileTransThread::WaitAllEnded(60000);
  const bool hosts_gone = Serve([] { return LiveHosts() == 0; }, 60);

  const std::vector<std::string> texts = LogFileTexts(sandbox.box.data() + "/commlog.txt");
  const std::map<std::string, uint64_t> store_lines = StoreLines(texts);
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
  for (int t = 0; t < n; ++t) {
    const TerminalLog& log = logs[static_cast<std::size_t>(t)];
    tally.ok += log.ok;
    tally.failed += log.failed;
    connects += log.connects;
    connect_failures += log.connect_failures;
    for (const auto& [name, puts] : log.by_name) CheckName(mode, t, recv, name, puts, store_lines, &tally);
  }
  view.OnDestroy();

  std::printf("mode %s: %d terminals, %.0f s, Stop pressed %" PRIu64 " times; connections %" PRIu64
              " (%" PRIu64 " refused while stopped or starting)\n",
              kModeNames[mode], n, seconds, tally.stops, connects, connect_failures);
  for (const std::string& note : tally.notes) std::printf("  %s\n", note.c_str());
  if (!hosts_gone) std::printf("  a host program outlived its session\n");
  // One line the parent adds up.
  std::printf("RESULT %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
              " %" PRIu64 " %" PRIu64 " %d\n",
              tally.ok, tally.failed, tally.stored, tally.lost, tally.wrong, tally.late, tally.failed_opens,
              tally.unreadable, tally.rescued, hosts_gone ? 0 : 1);
  std::fflush(stdout);
  return 0;
}

// ------------------------------------------------------------- the parent

struct Totals {
  uint64_t v[9] = {};
  int hosts_left = 0;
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
    if (std::sscanf(line,
                    "RESULT %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                    " %" SCNu64 " %" SCNu64 " %d",
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &hosts) == 10) {
      for (int i = 0; i < 9; ++i) totals->v[i] += v[i];
      totals->hosts_left += hosts;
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
