// Usage: sweep_fs_model [VERSIONS [RUNS]]
//   VERSIONS  versions stored by one run of the scenario (default 120:
//             about 3000 counted calls)
//   RUNS      runs measured (default 5)
//
// How long a power-cut sweep with the sweep file system of the engine's
// tests takes. A scenario shaped like the received-file spool runs through
// the seam: journal lines appended and fdatasync'd, each version spooled
// (written, synced, its folder synced), stored into a receive folder (temp
// file, fsync, rename, folder sync) or appended to the stored file, work
// folders made and removed in a temp folder, spool files removed with the
// folder synced only now and then. Then, as a sweep test would: for every
// crash point the states a power cut may leave are built and each is laid
// out on disk. Prints the calls, operations, crash points and states, the
// time of building and of laying out, and a verdict: the whole sweep at
// most 60 s (median of the runs). Meant for the build the tests run in
// (Debug with the address and undefined-behaviour sanitizers).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/figures.h"
#include "platform/tempfile.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/tests/sweep_fs.h"

namespace fs = tesseldesk::recvfs;
using tesseldesk::testing::CrashState;
using tesseldesk::testing::SweepFs;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(2);
  }
}

std::string Contents(int version, std::size_t size) {
  std::string s;
  while (s.size() < size)
    s += "version " + std::to_string(version) + " line " + std::to_string(s.size()) + "\n";
  s.resize(size);
  return s;
}

void PutSynced(const std::string& path, const std::string& data) {
  fs::Fd fd(fs::Get().Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
  Check(fd.ok(), "open");
  Check(fs::WriteAll(fd.get(), data), "write");
  Check(fs::Get().Fsync(fd.get()) == 0, "fsync");
  Check(fd.Close(), "close");
}

// One run of the spool-shaped scenario below `root`.
void Scenario(const std::string& root, int versions) {
  fs::Fs& f = fs::Get();
  const std::string spool = root + "/data/_spool", recv = root + "/recv", temp = root + "/tmp";
  fs::Fd journal(f.Open(spool + "/journal", O_WRONLY | O_CREAT | O_APPEND, 0600));
  Check(journal.ok(), "journal");
  Check(fs::SyncFolder(spool), "sync spool");
  auto line = [&](const std::string& text) {
    Check(fs::WriteAll(journal.get(), text + "\n"), "journal line");
    Check(f.Fdatasync(journal.get()) == 0, "journal sync");
  };
  for (int v = 0; v < versions; ++v) {
    const std::string name = "F" + std::to_string(v % 7) + ".DAT";
    const std::string data = Contents(v, 512 + static_cast<std::size_t>(v % 5) * 900);
    // Received into a work folder in the temp folder.
    std::string work = temp + "/workXXXXXX";
    Check(f.Mkdtemp(&work) == 0, "mkdtemp");
    PutSynced(work + "/" + name, data);
    line("work " + std::to_string(v) + " " + work);
    // Spooled: a copy in the spool, its folder synced.
    const std::string spooled = spool + "/" + std::to_string(v) + ".spl";
    PutSynced(spooled, data);
    Check(fs::SyncFolder(spool), "sync spool");
    line("spooled " + std::to_string(v));
    Check(f.Unlink(work + "/" + name) == 0, "unlink work file");
    Check(f.Rmdir(work) == 0, "rmdir work");
    // Stored: every third version appended to the stored file, the others
    // replace it through a temp file.
    const std::string target = recv + "/" + name;
    if (v % 3 == 2 && fs::Exists(target)) {
      struct stat st;
      Check(f.Stat(target, &st) == 0, "stat target");
      line("append " + std::to_string(v) + " old " + std::to_string(st.st_size));
      fs::Fd out(f.Open(target, O_WRONLY | O_APPEND));
      Check(out.ok(), "open target");
      Check(fs::WriteAll(out.get(), data), "append");
      Check(f.Fsync(out.get()) == 0, "fsync target");
    } else {
      const std::string tmp = recv + "/." + name + ".tmp";
      PutSynced(tmp, data);
      Check(f.Rename(tmp, target) == 0, "rename");
      Check(fs::SyncFolder(recv), "sync recv");
    }
    line("stored " + std::to_string(v));
    Check(f.Unlink(spooled) == 0, "unlink spooled");
    // Tidied up now and then: what was removed meanwhile is unsure till then.
    if (v % 4 == 3) {
      Check(fs::SyncFolder(spool), "sync spool");
      Check(fs::SyncFolder(temp), "sync temp");
    }
  }
}

struct Figures {
  uint64_t calls = 0, ops = 0, points = 0, states = 0;
  double run = 0, build = 0, lay = 0;
};

Figures OneRun(int versions) {
  qk::ScopedTempDir dir("sweepbench");
  const std::string root = dir.path() + "/root";
  for (const char* sub : {"", "/data", "/data/_spool", "/recv", "/tmp"})
    Check(::mkdir((root + sub).c_str(), 0755) == 0, "mkdir");
  SweepFs sweep(root);
  Figures fig;
  fs::Set(&sweep);
  Check(sweep.Snapshot(), "snapshot");
  auto t = Clock::now();
  Scenario(root, versions);
  fig.run = Seconds(t);
  fs::Set(nullptr);
  fig.calls = sweep.calls();
  fig.ops = sweep.Mark();
  const std::vector<uint64_t> points = sweep.CrashPoints();
  fig.points = points.size();
  for (uint64_t p : points) {
    t = Clock::now();
    const std::vector<CrashState> states = sweep.StatesAt(p);
    fig.build += Seconds(t);
    fig.states += states.size();
    t = Clock::now();
    for (const CrashState& s : states) Check(sweep.Materialize(s), "materialize");
    fig.lay += Seconds(t);
  }
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  const int versions = argc > 1 ? std::atoi(argv[1]) : 120;
  const int runs = argc > 2 ? std::atoi(argv[2]) : qk::bench::kDefaultPairs;
  qk::bench::PrintLoad("start");
  std::vector<double> totals, builds, lays;
  for (int r = 0; r < runs; ++r) {
    const Figures f = OneRun(versions);
    std::printf(
        "run %d: %llu calls, %llu operations, %llu crash points, %llu states; scenario %.2f s, "
        "building states %.2f s, laying out %.2f s\n",
        r + 1, static_cast<unsigned long long>(f.calls), static_cast<unsigned long long>(f.ops),
        static_cast<unsigned long long>(f.points), static_cast<unsigned long long>(f.states), f.run,
        f.build, f.lay);
    std::fflush(stdout);
    totals.push_back(f.build + f.lay);
    builds.push_back(f.build);
    lays.push_back(f.lay);
  }
  std::printf("building states (s): %s\n",
              qk::bench::Describe(qk::bench::SpreadOf(builds)).c_str());
  std::printf("laying out (s):      %s\n", qk::bench::Describe(qk::bench::SpreadOf(lays)).c_str());
  const bool met = qk::bench::Verdict("power-cut sweep seconds", qk::bench::SpreadOf(totals),
                                      qk::bench::Goal::kAtMost, 60);
  qk::bench::PrintLoad("end");
  return met ? 0 : 1;
}
