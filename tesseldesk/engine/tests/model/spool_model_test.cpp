// Every short sequence of events over a few versions of one destination,
// run against the spool on an in-memory file system and checked against a
// model of what terminals were told (spool_model.h). A failure prints the
// sequence, shrunk to its fewest events.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tesseldesk/engine/tests/model/spool_model.h"

namespace tesseldesk::testing::spoolmodel {
namespace {

// The bounded sequences are cut into this many tests, so each stays well
// within the suite's time-out on a two-processor machine running several.
constexpr int kShards = 24;

// One family of bounded sequences: `versions` versions and `least` to
// `most` events of `alphabet`, after `prefix`.
struct Family {
  Config config;
  Sequence prefix;
  int versions, least, most;
  std::vector<Ev> alphabet;
};

std::vector<Family> Families() {
  std::vector<Family> all;
  for (Mode mode : {Mode::kAppend, Mode::kNewName, Mode::kOverwrite, Mode::kGroup}) {
    const Config config{mode, Kernel::kReusedMountIds};
    // Every event, one or two of them, with the receive folder's syncs
    // failing from the start or not; then three versions and one event.
    for (const Sequence& prefix : {Sequence{Ev::kSyncEio}, Sequence{}}) {
      all.push_back({config, prefix, 2, 0, 2, BoundedAlphabet()});
      all.push_back({config, prefix, 3, 0, 1, BoundedAlphabet()});
    }
    // Three events of the few that meet most, syncs failing.
    all.push_back({config, {Ev::kSyncEio}, 2, 3, 3, CoreAlphabet()});
  }
  return all;
}

class SpoolModel : public ::testing::TestWithParam<int> {
 protected:
  World world;
};

TEST_P(SpoolModel, EveryShortSequenceDeliversWhatWasToldOnceAndInOrder) {
  const int shard = GetParam();
  uint64_t at = 0, ran = 0, failed = 0;
  for (const Family& f : Families()) {
    ForEachSequence(f.versions, f.least, f.most, f.alphabet, [&](uint64_t, const Sequence& body) {
      if (at++ % kShards != uint64_t(shard)) return;
      Sequence seq = f.prefix;
      seq.insert(seq.end(), body.begin(), body.end());
      ++ran;
      const Outcome o = spoolmodel::Run(f.config, seq);
      if (o.ok || ++failed > 3) return;
      Outcome shrunk;
      const Sequence few = Shrink(f.config, seq, &shrunk);
      ADD_FAILURE() << Describe(f.config, seq) << "\n  shrunk to " << Describe(f.config, few)
                    << "\n" << shrunk.problems;
    });
  }
  std::printf("shard %d of %d: %llu sequences, %llu failed\n", shard + 1, kShards,
              (unsigned long long)ran, (unsigned long long)failed);
}

INSTANTIATE_TEST_SUITE_P(Shard, SpoolModel, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tesseldesk::testing::spoolmodel
