// Every short sequence of events over a few versions of one destination,
// run against the spool on an in-memory file system and checked against a
// model of what terminals were told (spool_model.h). A failure prints the
// sequence, shrunk to its fewest events.
#include "tesseldesk/engine/tests/model/spool_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tesseldesk::testing::spoolmodel {
namespace {

// The bounded sequences are cut into this many tests, so each stays well
// within the suite's time-out on a two-processor machine running several,
// also under the thread sanitizer.
constexpr int kShards = 64;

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

// Longer sequences that once lost, doubled or reordered a version, each in
// every world (both kernels, every kind of birth time).
TEST(SpoolModelCases, SequencesThatOnceFailedDeliverWhatWasToldOnceAndInOrder) {
  World world;
  const char* const cases[] = {
      // A drive unplugged while a version is stored, and plugged back.
      "new-name: drive-away version drive-back take",
      "append: drive-away version version drive-back version",
      // Two rescues in one tick, cut off after the second's record.
      "new-name: drive-full version kill-after-store-record version",
      "append: sync-eio folder-away version kill-after-store-record version",
      // Another program's newer file at the name after a kill.
      "overwrite: sync-eio version other-replace kill",
      // What a failed folder sync covered, and a later sync that works.
      "append: sync-eio version sync-ok version remount",
      "new-name: sync-eio kill-after-rename version version take switch",
      "new-name: sync-eio version kill take-watched folder-away folder-back",
      "transfer-group: version power-cut data-eio version data-ok version",
      // The store's own file edited in place by another party.
      "append: sync-eio version sync-ok edit version drive-away",
      "new-name: sync-eio version sync-ok edit version drive-away version",
      "transfer-group: version sync-eio version edit",
      // A redo of an entry meeting another program's store at the name.
      "append, three instances, compact journal: sync-einval kill-after-rename version other "
      "kill-after-rename version other",
      "new-name, compact journal: kill-after-rename version kill-after-rename version other",
      "append: sync-eio version remount-new other-replace",
      // A lazy unmount at a sync, the drive back while it lingers.
      "append, compact journal: lazy-away-at-sync version drive-back switch other-replace",
      "new-name, two names, three instances: folder-away kill-before-sync version "
      "lazy-away-at-sync other",
      "overwrite, compact journal: lazy-away-at-sync other version",
  };
  for (const char* text : cases)
    for (const char* world_flags :
         {"", ", unique mount ids", ", births coarse", ", no births",
          ", unique mount ids, births coarse", ", unique mount ids, no births"}) {
      std::string line = text;
      const std::size_t colon = line.find(':');
      line.insert(line.find(',') < colon ? line.find(',') : colon, world_flags);
      Config config;
      Sequence seq;
      ASSERT_TRUE(Parse(line, &config, &seq)) << line;
      const Outcome o = spoolmodel::Run(config, seq);
      EXPECT_TRUE(o.ok) << line << "\n" << o.problems;
    }
}

}  // namespace
}  // namespace tesseldesk::testing::spoolmodel
