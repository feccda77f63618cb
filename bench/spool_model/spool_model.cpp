// Random sequences of events against the received-file spool, from a seed:
// each of versions and events of every kind (folder syncs failing,
// remounts, readers, kills, power cuts, a second instance and a second data
// folder), in every same-file mode and for a transfer's group, on both
// kinds of kernel mount ids. A failing sequence is printed with its seed,
// shrunk to its fewest events.
//
// Target: no sequence fails.
//
// Usage: spool_model [sequences [seed [events]]]   (default 100000, 1, 12)
//        spool_model run '<a sequence as printed>'    (that one, said in full)
//        spool_model bounded                          (the default suite's, all)
//        spool_model deep [shard shards]              (every three events over
//                                                      two versions, every two
//                                                      over three: about a
//                                                      million; a shard of them)
#include "tesseldesk/engine/tests/model/spool_model.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

using namespace tesseldesk::testing::spoolmodel;

int main(int argc, char** argv) {
  // "spool_model run '<sequence as printed>'": that sequence alone, said in
  // full.
  if (argc > 2 && std::string(argv[1]) == "run") {
    Config config;
    Sequence seq;
    if (!Parse(argv[2], &config, &seq)) {
      std::fprintf(stderr, "not a sequence: %s\n", argv[2]);
      return 2;
    }
    World world;
    SetVerbose(true);
    const Outcome o = Run(config, seq);
    std::printf("%s\n%s%s\n", Describe(config, seq).c_str(), o.problems.c_str(),
                o.ok ? "ok" : "FAILED");
    return o.ok ? 0 : 1;
  }
  // "spool_model survey [bounded|deep]": every failure's kind (its first
  // problem, versions' tags made alike), how often, and its first sequence.
  if (argc > 1 && std::string(argv[1]) == "survey") {
    const bool deep = argc > 2 && std::string(argv[2]) == "deep";
    World world;
    std::map<std::string, std::pair<int, std::string>> kinds;
    uint64_t n = 0, failed = 0;
    for (const Family& f : deep ? DeepFamilies() : BoundedFamilies())
      ForEachSequence(f.versions, f.least, f.most, f.alphabet, [&](uint64_t, const Sequence& body) {
        Sequence seq = f.prefix;
        seq.insert(seq.end(), body.begin(), body.end());
        ++n;
        const Outcome o = Run(f.config, seq);
        if (o.ok) return;
        ++failed;
        std::string kind = o.problems.substr(0, o.problems.find('\n'));
        for (char& c : kind)
          if (c >= '0' && c <= '9') c = '#';
        auto& k = kinds[kind];
        if (k.first++ == 0 || Describe(f.config, seq).size() < k.second.size())
          k.second = Describe(f.config, seq);
      });
    for (const auto& [kind, k] : kinds)
      std::printf("%6d  %s\n        %s\n", k.first, kind.c_str(), k.second.c_str());
    std::printf("%llu sequences, %llu failed\n", (unsigned long long)n, (unsigned long long)failed);
    return failed == 0 ? 0 : 1;
  }
  // "spool_model bounded": the bounded sequences of the default suite, all.
  // "spool_model deep [shard shards]": the deep ones, or one shard of them
  // (run the shards side by side).
  if (argc > 1 && (std::string(argv[1]) == "bounded" || std::string(argv[1]) == "deep")) {
    const bool deep = std::string(argv[1]) == "deep";
    const int shard = deep && argc > 3 ? std::atoi(argv[2]) : 0;
    const int shards = deep && argc > 3 ? std::atoi(argv[3]) : 1;
    if (shards < 1 || shard < 0 || shard >= shards) {
      std::fprintf(stderr, "spool_model deep: shard %d of %d?\n", shard, shards);
      return 2;
    }
    World world;
    const auto t0 = std::chrono::steady_clock::now();
    const Ran ran = RunFamilies(deep ? DeepFamilies() : BoundedFamilies(), shard, shards, 5);
    for (const std::string& f : ran.failures) std::printf("FAILED %s\n", f.c_str());
    std::printf("%s: %llu sequences, %llu failed, %.1f s\n", argv[1],
                (unsigned long long)ran.sequences, (unsigned long long)ran.failed,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return ran.failed == 0 ? 0 : 1;
  }
  const unsigned long long count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const int events = argc > 3 ? std::atoi(argv[3]) : 12;
  World world;
  const std::vector<Ev> alphabet = FullAlphabet();
  const auto t0 = std::chrono::steady_clock::now();
  unsigned long long failed = 0;
  for (unsigned long long n = 0; n < count; ++n) {
    const uint64_t s = seed + n;
    const Config config = RandomConfig(s);
    const int versions = 2 + int((s / 8) % 3);
    const Sequence seq = RandomSequence(s, versions, events, alphabet);
    const Outcome o = Run(config, seq);
    if (o.ok) continue;
    ++failed;
    Outcome shrunk;
    const Sequence few = Shrink(config, seq, &shrunk);
    std::printf("FAILED seed %llu: %s\n  shrunk to %s\n%s\n", (unsigned long long)s,
                Describe(config, seq).c_str(), Describe(config, few).c_str(),
                shrunk.problems.c_str());
    std::fflush(stdout);
    if (failed >= 10) break;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu sequences from seed %llu, %d events each: %llu failed, %.1f s (%.2f ms each)\n",
              count, seed, events, failed, secs, 1000.0 * secs / double(count));
  std::printf("target no sequence fails: %s\n", failed == 0 ? "met" : "NOT MET");
  return failed == 0 ? 0 : 1;
}
