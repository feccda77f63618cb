/*
 * Drives the index maker dialog under Qt's offscreen platform. It checks the dialog's texts and
 * controls, that the three file names survive a close and a reopen through a temporary profile,
 * that the browse buttons take a chooser's answer, and that a convert reports through the message
 * sink. A fake chooser stands in for the file dialogs and a lambda for the message box, so no test
 * blocks on a modal window. One QApplication is created for the suite before any dialog exists.
 */
#include "prepdex/dialog/index_maker_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "platform/tempfile.h"

// Fontconfig keeps its caches until exit; not ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace qk::prepdex {
namespace {

// Returns whatever the test put in next, so an empty string acts as a cancelled dialog; OpenFile
// also records each filter, so the test can see which kind of file each button asked for.
class FakeChooser : public IFileChooser {
 public:
  QString OpenFile(QWidget*, const QString& filter) override {
    filters.push_back(filter);
    return next;
  }
  QString SaveFile(QWidget*) override { return next; }
  QString next;
  QStringList filters;
};

class IndexMakerDlgTest : public ::testing::Test {
 protected:
  // The platform is set before the application object exists, since Qt picks it at construction;
  // argc and argv are static because QApplication keeps referring to them for its whole life.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "prepdex_dialog_tests";
    static char* argv[] = {name, nullptr};
    // Only one application object may exist in a process, so one that already exists is reused.
    if (!QApplication::instance()) app_ = new QApplication(argc, argv);
  }
  static QApplication* app_;
  ScopedTempDir dir_{"prepdexdlg"};
  // Every test starts from a fresh temporary directory, so the profile file is absent at first and
  // Load reads empty names.
  std::string ini_ = dir_.path() + "/Prepdex.ini";
};
QApplication* IndexMakerDlgTest::app_ = nullptr;

TEST_F(IndexMakerDlgTest, ShowsItsTextsAndControls) {
  CIndexMakerDlg dlg{IndexMakerProfile(ini_)};
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("マスタファイル変換"));
  QStringList labels;
  for (QLabel* l : dlg.findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(labels.contains(QString::fromUtf8("マスタファイル名")));
  EXPECT_TRUE(labels.contains(QString::fromUtf8("インデックス情報定義ファイル名")));
  EXPECT_TRUE(labels.contains(QString::fromUtf8("出力ファイル名")));
  EXPECT_EQ(dlg.ConvertButton()->text(), QString::fromUtf8("変換"));
  EXPECT_TRUE(dlg.ConvertButton()->isDefault());
  EXPECT_EQ(dlg.BrowseOutputButton()->text(), QString::fromUtf8("…"));
  EXPECT_EQ(dlg.findChild<QLineEdit*>("1002"), dlg.DefinitionEdit());
  EXPECT_FALSE(dlg.windowIcon().pixmap(QSize(32, 32)).toImage().isNull());
  EXPECT_TRUE(dlg.windowIcon().availableSizes().contains(QSize(32, 32)));
}

TEST_F(IndexMakerDlgTest, ProfileRoundTripThroughClose) {
  {
    CIndexMakerDlg dlg{IndexMakerProfile(ini_)};
    dlg.show();
    EXPECT_TRUE(dlg.MasterEdit()->text().isEmpty());
    dlg.MasterEdit()->setText(QString::fromUtf8("/data/商品.csv"));
    dlg.DefinitionEdit()->setText("/data/item.idx");
    dlg.OutputEdit()->setText("/data/item.sbk");
    // Closing runs closeEvent, which saves the three edits to the profile; the second dialog below
    // reads them back from the same file.
    dlg.close();
  }
  CIndexMakerDlg again{IndexMakerProfile(ini_)};
  EXPECT_EQ(again.MasterEdit()->text(), QString::fromUtf8("/data/商品.csv"));
  EXPECT_EQ(again.DefinitionEdit()->text(), "/data/item.idx");
  EXPECT_EQ(again.OutputEdit()->text(), "/data/item.sbk");
}

TEST_F(IndexMakerDlgTest, BrowseTakesTheChoiceAndCancelEmptiesTheEdit) {
  auto chooser = std::make_shared<FakeChooser>();
  CIndexMakerDlg dlg{IndexMakerProfile(ini_), chooser};
  dlg.MasterEdit()->setText("/old/master.csv");
  chooser->next = "";
  // The chooser answers empty, which clears the edit instead of keeping the old name.
  QTest::mouseClick(dlg.BrowseMasterButton(), Qt::LeftButton);
  EXPECT_TRUE(dlg.MasterEdit()->text().isEmpty());
  chooser->next = "/new/def.idx";
  QTest::mouseClick(dlg.BrowseDefinitionButton(), Qt::LeftButton);
  EXPECT_EQ(dlg.DefinitionEdit()->text(), "/new/def.idx");
  chooser->next = "/new/out.sbk";
  QTest::mouseClick(dlg.BrowseOutputButton(), Qt::LeftButton);
  EXPECT_EQ(dlg.OutputEdit()->text(), "/new/out.sbk");
  // Only the two open buttons pass a filter; the output button goes through SaveFile, which
  // records none.
  ASSERT_EQ(chooser->filters.size(), 2);
  EXPECT_TRUE(chooser->filters[0].contains("*.csv"));
  EXPECT_TRUE(chooser->filters[1].contains("*.idx"));
}

TEST_F(IndexMakerDlgTest, ConvertShowsTheResultText) {
  const std::string master = dir_.path() + "/m.csv";
  const std::string def = dir_.path() + "/m.idx";
  const std::string out = dir_.path() + "/m.sbk";
  std::ofstream(master) << "a,1\n";
  // A minimal definition for the one-line master, enough for the first convert to succeed.
  std::ofstream(def) << "[RECORD_DEFINITION]\nRECORDFORMAT=1\nRECORDLENGTH=2\nSEPARATOR=44\n"
                        "[SORT DEFINITION]\nSORTTYPE=0\n[INDEX_1]\nPOSITION=1\n";
  QStringList shown;
  CIndexMakerDlg dlg{IndexMakerProfile(ini_), nullptr,
                     [&](const QString& title, const QString& text) { shown << title << text; }};
  dlg.MasterEdit()->setText(QString::fromStdString(master));
  dlg.DefinitionEdit()->setText(QString::fromStdString(def));
  dlg.OutputEdit()->setText(QString::fromStdString(out));
  // The sink receives the title and then the text, so each convert adds two entries and the text
  // sits at the odd index.
  QTest::mouseClick(dlg.ConvertButton(), Qt::LeftButton);
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[1], QString::fromUtf8("正常終了"));
  EXPECT_TRUE(std::ifstream(out).good());
  // Pointing the definition at a file that does not exist makes the second convert fail, and that
  // result is also reported without a window.
  dlg.DefinitionEdit()->setText(QString::fromStdString(dir_.path() + "/none.idx"));
  QTest::mouseClick(dlg.ConvertButton(), Qt::LeftButton);
  ASSERT_EQ(shown.size(), 4);
  EXPECT_EQ(shown[3], QString::fromUtf8("インデックス情報定義ファイルが見つからない"));
}

}  // namespace
}  // namespace qk::prepdex
