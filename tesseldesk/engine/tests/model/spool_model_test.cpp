// Every short sequence of events over a few versions of one destination,
// run against the spool on an in-memory file system and checked against a
// model of what terminals were told (spool_model.h). A failure prints the
// sequence, shrunk to its fewest events.
#include <gtest/gtest.h>

#include <cstdio>

#include "tesseldesk/engine/tests/model/spool_model.h"

namespace tesseldesk::testing::spoolmodel {
namespace {

// The bounded sequences are cut into this many tests, so each stays well
// within the suite's time-out on a two-processor machine running several.
constexpr int kShards = 24;

class SpoolModel : public ::testing::TestWithParam<int> {
 protected:
  World world;
};

TEST_P(SpoolModel, EveryShortSequenceDeliversWhatWasToldOnceAndInOrder) {
  const Ran ran = RunBounded(GetParam(), kShards, 3);
  for (const std::string& f : ran.failures) ADD_FAILURE() << f;
  std::printf("shard %d of %d: %llu sequences, %llu failed\n", GetParam() + 1, kShards,
              (unsigned long long)ran.sequences, (unsigned long long)ran.failed);
}

INSTANTIATE_TEST_SUITE_P(Shard, SpoolModel, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tesseldesk::testing::spoolmodel
