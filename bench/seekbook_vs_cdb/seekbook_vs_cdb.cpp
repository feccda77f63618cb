// Builds a plain search file (one index) and a cdb of the same seeded CSV
// master, each in a fresh child process, and prints wall time and peak
// resident memory of both with their ratios.
//
//   seekbook_vs_cdb [--records N ...] [--reps R] [--dir FOLDER] [--cdb PATH]
//
// Targets for 10^6 records: Seekbook's time at most 1.5 x cdb's, its peak
// memory at most 3 x the master's size.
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
#include <random>
#include <string>
#include <vector>

#include "platform/tempfile.h"
#include "seekbook/seekbook.h"

extern char** environ;

namespace {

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

Run Best(const std::vector<Run>& runs) {
  Run best = runs.front();
  for (const Run& r : runs) {
    if (r.seconds < best.seconds) best.seconds = r.seconds;
    if (r.peak_mb > best.peak_mb) best.peak_mb = r.peak_mb;
    if (r.status != 0) best.status = r.status;
  }
  return best;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--build") == 0) {
    // Child: one build, nothing else in this process.
    return MakeSearchFile(argv[2], argv[3], argv[4]) == 0 ? 0 : 1;
  }
  std::vector<uint64_t> sizes;
  int reps = 3;
  std::string dir;
  std::string cdb = "cdb";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--records") sizes.push_back(std::strtoull(argv[i + 1], nullptr, 10));
    else if (opt == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--dir") dir = argv[i + 1];
    else if (opt == "--cdb") cdb = argv[i + 1];
  }
  if (sizes.empty()) sizes = {100000, 1000000};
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

  std::printf("%10s %10s | %12s %10s | %12s %10s | %10s %12s\n", "records", "master MB",
              "seekbook s", "peak MB", "cdb s", "peak MB", "time x cdb", "mem x master");
  bool met = true;
  for (uint64_t n : sizes) {
    const std::string master = dir + "/bench.csv";
    const std::string cdb_in = dir + "/bench.cdbin";
    const std::string out = dir + "/bench.sbk";
    const std::string cdb_out = dir + "/bench.cdb";
    const uint64_t bytes = WriteInputs(n, master, cdb_in);
    std::vector<Run> ours, theirs;
    for (int r = 0; r < reps; ++r) {
      // Alternate, so both see the same cache state.
      ours.push_back(Measure({self, "--build", master, def, out}));
      theirs.push_back(Measure({cdb, "-c", cdb_out}, cdb_in));
    }
    const Run a = Best(ours);
    const Run b = Best(theirs);
    if (a.status != 0 || b.status != 0) {
      std::fprintf(stderr, "build failed: seekbook %d, cdb %d\n", a.status, b.status);
      return 1;
    }
    const double master_mb = bytes / (1024.0 * 1024.0);
    const double time_ratio = a.seconds / b.seconds;
    const double mem_ratio = a.peak_mb / master_mb;
    std::printf("%10" PRIu64 " %10.1f | %12.3f %10.1f | %12.3f %10.1f | %10.2f %12.2f\n", n,
                master_mb, a.seconds, a.peak_mb, b.seconds, b.peak_mb, time_ratio, mem_ratio);
    if (n >= 1000000) met = met && time_ratio <= 1.5 && mem_ratio <= 3.0;
    std::remove(master.c_str());
    std::remove(cdb_in.c_str());
    std::remove(out.c_str());
    std::remove(cdb_out.c_str());
  }
  std::printf("target for 10^6 records (time <= 1.5 x cdb, memory <= 3 x master): %s\n",
              met ? "met" : "NOT met");
  std::remove(def.c_str());
  return 0;
}
