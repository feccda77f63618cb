// Builds a plain search file (one index) and a cdb of the same seeded CSV
// master, each in a fresh child process, in interleaved pairs (Seekbook,
// cdb, Seekbook, cdb, ...), and prints wall time and peak resident memory
// of both with their ratios as min / median / max over the pairs.
//
//   seekbook_vs_cdb [--records N ...] [--pairs P] [--dir FOLDER] [--cdb PATH]
//
// Targets, judged on the medians, at 10^6 and at 4 x 10^6 records each:
//   Seekbook's time at most 1.0 x cdb's;
//   its peak memory at most 1.5 x the master's size;
// and growth linear in the record count: microseconds per record at
// 4 x 10^6 within 1.2 x those at 10^6.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/figures.h"
#include "platform/tempfile.h"
#include "seekbook/seekbook.h"

extern char** environ;

namespace {

using qk::bench::Goal;
using qk::bench::Spread;
using qk::bench::SpreadOf;
using qk::bench::Verdict;

constexpr double kTimeTarget = 1.0;
constexpr double kMemoryTarget = 1.5;
constexpr double kGrowthTarget = 1.2;

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  int status = -1;
};

// Runs argv[0] with `args`, stdin from `input` when given; wall time and the
// child's peak resident set.
Run Measure(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!input.empty()) posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mb = ru.ru_maxrss / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// Seeded master: 80-byte lines (78 bytes and CR LF), unique 13-digit keys
// first, and the cdbmake input of the same keys and records.
uint64_t WriteInputs(uint64_t records, const std::string& master, const std::string& cdb_in) {
  std::FILE* m = std::fopen(master.c_str(), "wb");
  std::FILE* c = std::fopen(cdb_in.c_str(), "wb");
  if (!m || !c) {
    std::perror("inputs");
    std::exit(2);
  }
  std::mt19937_64 rng(1214);
  const uint64_t kMod = 10000000000000ull;  // 10^13
  const uint64_t step = 7919ull * 104729ull * 3ull + 2;  // odd, no factor 5: unique keys
  const uint64_t origin = rng() % kMod;
  char line[128];
  char name[21];
  for (uint64_t i = 0; i < records; ++i) {
    const uint64_t key = (origin + i * (step % kMod)) % kMod;
    for (int k = 0; k < 20; ++k) name[k] = static_cast<char>('A' + rng() % 26);
    name[20] = 0;
    int n = std::snprintf(line, sizeof line, "%013" PRIu64 ",%s,%010" PRIu64 ",%08" PRIu64 ",", key,
                          name, static_cast<uint64_t>(rng() % 10000000000ull),
                          static_cast<uint64_t>(rng() % 100000000ull));
    while (n < 78) line[n++] = static_cast<char>('a' + rng() % 26);
    std::fwrite(line, 1, 78, m);
    std::fwrite("\r\n", 1, 2, m);
    std::fprintf(c, "+13,78:%.13s->%.78s\n", line, line);
  }
  std::fputc('\n', c);
  std::fclose(m);
  std::fclose(c);
  return records * 80;
}

// Before every build: outputs of earlier builds gone (so no build pays for
// freeing another's file) and dirty pages written back (so no build is
// throttled for another's writes).
void Settle(const std::vector<std::string>& outputs) {
  for (const std::string& o : outputs) std::remove(o.c_str());
  ::sync();
}

std::string SizeName(uint64_t n) {
  if (n % 1000000 == 0) return std::to_string(n / 1000000) + "x10^6";
  return std::to_string(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--build") == 0) {
    // Child: one build, nothing else in this process.
    return MakeSearchFile(argv[2], argv[3], argv[4]) == 0 ? 0 : 1;
  }
  std::vector<uint64_t> sizes;
  int pairs = qk::bench::kDefaultPairs;
  std::string dir;
  std::string cdb = "cdb";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--records") sizes.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    else if (opt == "--pairs" || opt == "--reps") pairs = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--dir") dir = argv[i + 1];
    else if (opt == "--cdb") cdb = argv[i + 1];
  }
  if (sizes.empty()) sizes = {1000000, 4000000};
  std::string self(4096, '\0');
  self.resize(std::max<ssize_t>(0, readlink("/proc/self/exe", self.data(), self.size())));

  qk::ScopedTempDir scratch("seekbook_vs_cdb");
  if (dir.empty()) dir = scratch.path();
  const std::string def = dir + "/bench.idx";
  if (std::FILE* f = std::fopen(def.c_str(), "wb")) {
    std::fputs("[FILE_DEFINITION]\nEXTENSION1=CSV\n[RECORD_DEFINITION]\nRECORDFORMAT=1\n"
               "RECORDLENGTH=0\nSEPARATOR=0x2C\n[SORT DEFINITION]\nSORTTYPE=0\n"
               "[INDEX_1]\nPOSITION=1\n",
               f);
    std::fclose(f);
  }

  qk::bench::PrintLoad("at start");
  std::printf("plain build, one index; %d interleaved pairs (Seekbook, cdb -c) per size; medians\n", pairs);
  std::printf("%10s %10s | %12s %10s | %12s %10s | %10s %12s\n", "records", "master MB", "seekbook s",
              "peak MB", "cdb s", "peak MB", "time x cdb", "mem x master");
  bool met = true;
  std::map<uint64_t, double> us_per_record;
  struct Row {
    uint64_t n;
    Spread time, memory;
  };
  std::vector<Row> rows;
  for (uint64_t n : sizes) {
    const std::string master = dir + "/bench.csv";
    const std::string cdb_in = dir + "/bench.cdbin";
    const std::string out = dir + "/bench.sbk";
    const std::string cdb_out = dir + "/bench.cdb";
    const uint64_t bytes = WriteInputs(n, master, cdb_in);
    const double master_mb = bytes / (1024.0 * 1024.0);
    std::vector<double> ours_s, ours_mb, cdb_s, cdb_mb, time_ratio, mem_ratio;
    for (int r = 0; r < pairs; ++r) {
      Settle({out, cdb_out});
      const Run a = Measure({self, "--build", master, def, out});
      Settle({out, cdb_out});
      const Run b = Measure({cdb, "-c", cdb_out}, cdb_in);
      if (a.status != 0 || b.status != 0) {
        std::fprintf(stderr, "build failed: seekbook %d, cdb %d\n", a.status, b.status);
        return 1;
      }
      ours_s.push_back(a.seconds);
      ours_mb.push_back(a.peak_mb);
      cdb_s.push_back(b.seconds);
      cdb_mb.push_back(b.peak_mb);
      time_ratio.push_back(a.seconds / b.seconds);
      mem_ratio.push_back(a.peak_mb / master_mb);
    }
    const Row row{n, SpreadOf(time_ratio), SpreadOf(mem_ratio)};
    rows.push_back(row);
    const double ours = SpreadOf(ours_s).median;
    us_per_record[n] = ours * 1e6 / static_cast<double>(n);
    std::printf("%10" PRIu64 " %10.1f | %12.3f %10.1f | %12.3f %10.1f | %10.2f %12.2f\n", n, master_mb, ours,
                SpreadOf(ours_mb).median, SpreadOf(cdb_s).median, SpreadOf(cdb_mb).median, row.time.median,
                row.memory.median);
    std::fflush(stdout);
    Settle({out, cdb_out, master, cdb_in});
  }
  for (const Row& row : rows) {
    const std::string size = SizeName(row.n);
    met &= Verdict(size + " time x cdb", row.time, Goal::kAtMost, kTimeTarget);
    met &= Verdict(size + " peak memory x master", row.memory, Goal::kAtMost, kMemoryTarget);
  }
  if (us_per_record.count(1000000) && us_per_record.count(4000000)) {
    const double growth = us_per_record[4000000] / us_per_record[1000000];
    const bool ok = growth <= kGrowthTarget;
    std::printf("target growth, us per record 4x10^6 / 10^6: %.3f / %.3f = %.3f  (target <= %.2f) %s\n",
                us_per_record[4000000], us_per_record[1000000], growth, kGrowthTarget, ok ? "met" : "NOT met");
    met &= ok;
  }
  qk::bench::PrintLoad("at end");
  std::printf("all targets: %s\n", met ? "met" : "NOT met");
  std::remove(def.c_str());
  return 0;
}
