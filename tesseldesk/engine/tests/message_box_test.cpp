/*
 * Checks that quiet message boxes go through the installed Prompter until quiet mode is set; after
 * that they return the caller's default without asking. The plain ShowMessageBox still asks in
 * quiet mode. With no prompter and modes reset, a quiet box returns its default and a plain box
 * returns 0. FakePrompter records each text and type and always gives its fixed answer.
 */
#include "tesseldesk/engine/message_box.h"

#include <gtest/gtest.h>

#include <vector>

#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/engine/tests/engine_test_env.h"

namespace tesseldesk {
namespace {

class FakePrompter : public Prompter {
 public:
  explicit FakePrompter(int answer) : answer_(answer) {}
  int Ask(const std::string& text, unsigned type) override {
    asked.push_back({text, type});
    return answer_;
  }
  struct Asked {
    std::string text;
    unsigned type;
  };
  std::vector<Asked> asked;

 private:
  int answer_;
};

TEST(MessageBoxes, ShownThroughThePrompterUnlessQuiet) {
  testing::EngineSandbox box;
  auto fake = std::make_shared<FakePrompter>(IDNO);
  SetPrompter(fake);
  EXPECT_EQ(QuietMessageBox(7028, MB_OK | MB_ICONSTOP, IDOK), IDNO);
  EXPECT_EQ(QuietMessageBoxText("text", MB_YESNO | MB_ICONQUESTION, IDYES), IDNO);
  ASSERT_EQ(fake->asked.size(), 2u);
  // The numeric id is turned into its text before the prompter sees it.
  EXPECT_EQ(fake->asked[0].text, "切断されました。");
  EXPECT_EQ(fake->asked[0].type, MB_OK | MB_ICONSTOP);
  // 0x24 is MB_YESNO (0x04) | MB_ICONQUESTION (0x20), so the type reaches the prompter unchanged.
  EXPECT_EQ(fake->asked[1].type, 0x24u);

  SetQuietMode();
  EXPECT_TRUE(IsQuietMode());
  EXPECT_FALSE(IsHiddenMode());
  EXPECT_EQ(QuietMessageBox(7001, MB_YESNO, IDYES), IDYES);
  EXPECT_EQ(QuietMessageBoxText("text", MB_YESNOCANCEL, IDCANCEL), IDCANCEL);
  EXPECT_EQ(fake->asked.size(), 2u) << "quiet mode shows nothing";
  EXPECT_EQ(ShowMessageBox("plain", MB_OK), IDNO) << "the plain box is shown in quiet mode too";
  EXPECT_EQ(fake->asked.size(), 3u);

  SetPrompter(nullptr);
  testing::ResetModes();
  EXPECT_EQ(QuietMessageBoxText("nobody to ask", MB_YESNO, IDYES), IDYES);
  EXPECT_EQ(ShowMessageBox("nobody to ask", MB_YESNO), 0);
}

}  // namespace
}  // namespace tesseldesk
