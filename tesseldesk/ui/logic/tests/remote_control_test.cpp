/*
 * Checks that ViewRemoteControl reports the view's settings, page and busy state, and that
 * StartFromRemote counts a run as started only when the second automatic page is busy after the
 * call.
 */
#include "tesseldesk/ui/logic/remote_control.h"

#include <gtest/gtest.h>

#include "tesseldesk/ui/logic/tests/view_fakes.h"

namespace tesseldesk::ui {
namespace {

TEST(ViewRemoteControl, ARunHasStartedWhenTheAutomaticPageIsBusyAfterwards) {
  testing::ViewRig rig;
  ASSERT_TRUE(rig.Start());
  ViewRemoteControl remote(rig.view);
  EXPECT_EQ(remote.Settings(), &rig.doc.Params());
  EXPECT_EQ(remote.CurrentPageNumber(), kPageLauncher);
  EXPECT_EQ(remote.GetBusyState(), kBusyNone);
  EXPECT_FALSE(remote.StartFromRemote(0)) << "the page stayed idle: nothing started";
  rig.page(kPageAuto2).busy = true;
  // StartFromRemote returns true only while page kPageAuto2 is busy, and the busy state then reads
  // kBusyAuto2.
  EXPECT_TRUE(remote.StartFromRemote(1));
  EXPECT_EQ(remote.GetBusyState(), kBusyAuto2);
  EXPECT_FALSE(remote.StartFromRemote(2));
  rig.page(kPageAuto2).busy = false;
}

}  // namespace
}  // namespace tesseldesk::ui
