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

void SetText(char* field, std::size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

}  // namespace

void RunPutTerminal(int t, uint16_t port, const std::string& folder, const SizeMix& sizes,
                    const std::atomic<bool>& stop, TerminalLog* log, std::atomic<int>* ended,
                    PutPlan plan) {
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
      // The PC is not listening: try again soon.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
      continue;
    }
    const int puts = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < puts && !stop.load(); ++i) {
      const uint32_t pick = random() % 100;
      const uint32_t size =
          pick < sizes.empty_percent ? 0
          : pick < sizes.empty_percent + sizes.small_percent
              ? sizes.small_min + random() % (sizes.small_max - sizes.small_min + 1)
              : sizes.large_min + random() % (sizes.large_max - sizes.large_min + 1);
      char name[32];
      if (random() % 2 == 0) {
        std::snprintf(name, sizeof name, "T%02dU%06u.DAT", t, seq + 1);
      } else if (plan.shared_names > 0) {
        std::snprintf(name, sizeof name, "S%u.DAT",
                      static_cast<unsigned>(random() % static_cast<uint32_t>(plan.shared_names)));
      } else {
        std::snprintf(name, sizeof name, "T%02dR%u.DAT", t, static_cast<unsigned>(random() % 2));
      }
      ++seq;
      {
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        const std::string bytes = VersionContent(t, seq, size);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      const uint64_t born = plan.clock ? plan.clock->fetch_add(1) + 1 : seq;
      const QKCOMM_RESULT r = qkcommPutFile(h, local.c_str(), name, 60);
      const uint64_t told = plan.clock ? plan.clock->fetch_add(1) + 1 : seq;
      if (r == QKCOMM_OK && plan.told_ok) plan.told_ok->fetch_add(1);
      log->by_name[name].push_back({seq, size, r == QKCOMM_OK, born, told});
      ++(r == QKCOMM_OK ? log->ok : log->failed);
      if (r != QKCOMM_OK) break;
    }
    qkcommDisconnect(h, 10);
    qkcommCloseHTHandle(h);
  }
}

std::vector<GivenVersion> GivenVersions(int t, const std::vector<PutRecord>& puts) {
  std::vector<GivenVersion> versions;
  for (const PutRecord& p : puts) {
    GivenVersion v;
    v.key = {t, p.seq};
    v.size = p.size;
    v.counts = p.ok;
    v.born = p.born;
    v.told = p.told;
    versions.push_back(v);
  }
  return versions;
}

}  // namespace qk::bench
