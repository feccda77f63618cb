// Every short sequence of events over a few versions of one destination,
// run against the spool on an in-memory file system and checked against a
// model of what terminals were told (spool_model.h). A failure prints the
// sequence, shrunk to its fewest events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesseldesk/engine/tests/spool_model.h"

namespace tesseldesk::testing::spoolmodel {
namespace {

// The bounded sequences are cut into this many tests, so each stays well
// within the suite's time-out on a two-processor machine running several.
constexpr int kShards = 24;

struct Bound {
  Config config;
  bool syncs_fail;  // the receive folder's syncs fail from the start
};

std::vector<Bound> Bounds() {
  std::vector<Bound> all;
  for (Mode mode : {Mode::kAppend, Mode::kNewName, Mode::kOverwrite, Mode::kGroup})
    for (bool fail : {true, false}) all.push_back({{mode, Kernel::kReusedMountIds}, fail});
  return all;
}

class SpoolModel : public ::testing::TestWithParam<int> {
 protected:
  World world;
};

TEST_P(SpoolModel, EveryShortSequenceDeliversWhatWasToldOnceAndInOrder) {
  const int shard = GetParam();
  const std::vector<Ev> alphabet = BoundedAlphabet();
  uint64_t ran = 0, failed = 0;
  uint64_t at = 0;
  for (const Bound& b : Bounds()) {
    for (const auto& [versions, most] : {std::pair{2, 2}, std::pair{3, 1}}) {
      ForEachSequence(versions, most, alphabet, [&](uint64_t, const Sequence& body) {
        if (at++ % kShards != uint64_t(shard)) return;
        Sequence seq;
        if (b.syncs_fail) seq.push_back(Ev::kSyncEio);
        seq.insert(seq.end(), body.begin(), body.end());
        ++ran;
        const Outcome o = spoolmodel::Run(b.config, seq);
        if (o.ok || ++failed > 3) return;
        Outcome shrunk;
        const Sequence few = Shrink(b.config, seq, &shrunk);
        ADD_FAILURE() << Describe(b.config, seq) << "\n  shrunk to " << Describe(b.config, few)
                      << "\n" << shrunk.problems;
      });
    }
  }
  std::printf("shard %d of %d: %llu sequences, %llu failed\n", shard + 1, kShards,
              (unsigned long long)ran, (unsigned long long)failed);
}

INSTANTIATE_TEST_SUITE_P(Shard, SpoolModel, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tesseldesk::testing::spoolmodel
