/*
 * Runs simulated terminals that connect to a PC through the qkcomm library over loopback and put
 * generated file versions, writing each put's outcome and timing into a TerminalLog.
 * RunPutTerminal repeats a cycle of connect, put one to four versions, disconnect.
 * RunAlternatingTerminal opens one connection per version and rotates over several ports. Both
 * route every put through PutVersion. PutVersion writes the content to a local file, brackets the
 * library call with ticks of the optional shared clock, and records the result. GivenVersions
 * turns one name's records into the form the stored-file check takes.
 */
#include "bench/common/put_terminal.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "bench/common/versions.h"
#include "commapi/qkcomm.h"

namespace qk::bench {
namespace {

// The "%s" format makes snprintf cut the text to size - 1 bytes and always end it with a NUL, so
// fixed library fields never overflow.
void SetText(char* field, std::size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A handle connected to the PC on `port`, or 0 (counted in `log`).
QKCOMM_HANDLE Connect(uint16_t port, const std::string& folder, TerminalLog* log) {
  QKCOMM_HTInfo info{};
  info.id = 0xFFFF;
  info.kind = QKPORT_SOCK;
  info.port = port;
  SetText(info.ipaddr, sizeof info.ipaddr, "127.0.0.1");
  QKCOMM_Param param{};
  SetText(param.send_folder, sizeof param.send_folder, folder);
  SetText(param.recv_folder, sizeof param.recv_folder, folder);
  QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
  if (h == 0) return 0;
  ++log->connects;
  // `connects` counts every handle created, including those whose connect then fails. A failed
  // handle is closed here, so callers only ever get 0 or a connected handle.
  if (qkcommConnect(h, 10) != QKCOMM_OK) {
    ++log->connect_failures;
    qkcommCloseHTHandle(h);
    return 0;
  }
  return h;
}

void Disconnect(QKCOMM_HANDLE h) {
  qkcommDisconnect(h, 10);
  qkcommCloseHTHandle(h);
}

uint32_t PickSize(std::mt19937& random, const SizeMix& sizes) {
  // `pick` is 0..99. With the default mix 15/75, 0..14 gives empty, 15..89 gives small, and 90..99
  // gives large. For a small pick the size is 64 + r % 8129, which is 64..8192 inclusive.
  const uint32_t pick = random() % 100;
  if (pick < sizes.empty_percent) return 0;
  if (pick < sizes.empty_percent + sizes.small_percent)
    return sizes.small_min + random() % (sizes.small_max - sizes.small_min + 1);
  return sizes.large_min + random() % (sizes.large_max - sizes.large_min + 1);
}

// Writes version `seq` of terminal `t` to `local` and puts it as `name`;
// whether the PC has it.
bool PutVersion(QKCOMM_HANDLE h, int t, uint32_t seq, uint32_t size, const std::string& local,
                const std::string& name, int to, const PutPlan& plan, TerminalLog* log) {
  {
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    const std::string bytes = VersionContent(t, seq, size);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // With a shared clock each value is the incremented result, so ticks are unique across terminals
  // and born < told for one put. Without a clock both equal `seq`.
  const uint64_t born = plan.clock ? plan.clock->fetch_add(1) + 1 : seq;
  const QKCOMM_RESULT r = qkcommPutFile(h, local.c_str(), name.c_str(), 60);
  const uint64_t told = plan.clock ? plan.clock->fetch_add(1) + 1 : seq;
  if (r == QKCOMM_OK && plan.told_ok) plan.told_ok->fetch_add(1);
  log->by_name[name].push_back({seq, size, r == QKCOMM_OK, born, told, to});
  // Selects the counter by reference and increments whichever one the result names.
  ++(r == QKCOMM_OK ? log->ok : log->failed);
  return r == QKCOMM_OK;
}

}  // namespace

void RunPutTerminal(int t, uint16_t port, const std::string& folder, const SizeMix& sizes,
                    const std::atomic<bool>& stop, TerminalLog* log, std::atomic<int>* ended,
                    PutPlan plan) {
  // The destructor runs on every way out of the function, so `*ended` is raised exactly once per
  // terminal.
  struct Ended {
    std::atomic<int>* count;
    ~Ended() { count->fetch_add(1); }
  } mark{ended};
  // Seeded from `t`, so each terminal repeats the same sizes and names on every run.
  std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 17u);
  uint32_t seq = 0;
  const std::string local = folder + "/put.dat";
  while (!stop.load()) {
    const QKCOMM_HANDLE h = Connect(port, folder, log);
    if (h == 0) {
      // The PC is not listening: try again soon.
      Pause(100 + static_cast<int>(random() % 200));
      continue;
    }
    const int puts = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < puts && !stop.load(); ++i) {
      const uint32_t size = PickSize(random, sizes);
      char name[32];
      if (random() % 2 == 0) {
        // `seq` is incremented only after the name is built, so the name carries the version's own
        // number. For example, t = 3 with seq 0 gives "T03U000001.DAT".
        std::snprintf(name, sizeof name, "T%02dU%06u.DAT", t, seq + 1);
      } else if (plan.shared_names > 0) {
        std::snprintf(name, sizeof name, "S%u.DAT",
                      static_cast<unsigned>(random() % static_cast<uint32_t>(plan.shared_names)));
      } else {
        std::snprintf(name, sizeof name, "T%02dR%u.DAT", t, static_cast<unsigned>(random() % 2));
      }
      ++seq;
      // A failed put ends this connection; the outer loop then reconnects with a fresh handle.
      if (!PutVersion(h, t, seq, size, local, name, 0, plan, log)) break;
    }
    Disconnect(h);
  }
}

void RunAlternatingTerminal(int t, const std::vector<uint16_t>& ports, const std::string& folder,
                            const SizeMix& sizes, const std::atomic<bool>& stop, TerminalLog* log,
                            std::atomic<int>* ended, PutPlan plan) {
  struct Ended {
    std::atomic<int>* count;
    ~Ended() { count->fetch_add(1); }
  } mark{ended};
  std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 23u);
  const std::string local = folder + "/put.dat";
  for (uint32_t seq = 1; !stop.load(); ++seq) {
    // With two ports, versions 1, 2, 3 go to indices 0, 1, 0.
    const int to = static_cast<int>((seq - 1) % ports.size());
    QKCOMM_HANDLE h = 0;
    // The version waits for its PC: the turn is kept while it is down.
    while (!stop.load() && (h = Connect(ports[static_cast<std::size_t>(to)], folder, log)) == 0)
      Pause(100 + static_cast<int>(random() % 200));
    // `h` is still 0 here only when `stop` ended the retry loop.
    if (h == 0) break;
    const uint32_t size = PickSize(random, sizes);
    char name[32];
    const uint32_t kind = random() % 3;
    if (kind == 0) {
      std::snprintf(name, sizeof name, "T%02dU%06u.DAT", t, seq);
    } else if (kind == 1 || plan.shared_names == 0) {
      std::snprintf(name, sizeof name, "T%02dR%u.DAT", t, static_cast<unsigned>(random() % 2));
    } else {
      std::snprintf(name, sizeof name, "S%u.DAT",
                    static_cast<unsigned>(random() % static_cast<uint32_t>(plan.shared_names)));
    }
    PutVersion(h, t, seq, size, local, name, to, plan, log);
    Disconnect(h);
  }
}

std::vector<GivenVersion> GivenVersions(int t, const std::vector<PutRecord>& puts) {
  std::vector<GivenVersion> versions;
  for (const PutRecord& p : puts) {
    GivenVersion v;
    v.key = {t, p.seq};
    v.size = p.size;
    // A version counts only when the library told the terminal its put was OK.
    v.counts = p.ok;
    v.born = p.born;
    v.told = p.told;
    versions.push_back(v);
  }
  return versions;
}

}  // namespace qk::bench
