// The three tab pages of the terminal setup page: validators, the target
// list, the security visibility table and the command list, against fake
// windows.
#include <gtest/gtest.h>

#include <functional>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/ui/logic/hex_key.h"
#include "tesseldesk/ui/logic/term_sel_file.h"
#include "tesseldesk/ui/logic/term_set_group_info.h"
#include "tesseldesk/ui/logic/term_set_security.h"
#include "tesseldesk/engine/tests/fake_units.h"
#include "tesseldesk/ui/logic/tests/term_setup_fakes.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::Cmd;

using testing::FakeDocument;
using testing::FakeFileView;
using testing::FakeGroupView;
using testing::FakeSecurityView;
using testing::Target;
using testing::ScopedPrompter;

// ---- group page ----

TermSetGroupValues GoodGroup() {
  // Values that pass every group check. Each case spoils one part. send_term_ip is true so that
  // the terminal address is checked.
  TermSetGroupValues v;
  v.ssid = "OFFICE AP";
  v.host_ip = {192, 168, 1, 10};
  v.subnet = {255, 255, 255, 0};
  v.gateway = {192, 168, 1, 1};
  v.term_ip = {192, 168, 1, 101};
  v.send_term_ip = true;
  return v;
}

TEST(GroupPage, Validation) {
  struct Case {
    const char* what;
    std::function<void(TermSetGroupValues&)> set;
    uint32_t message;  // 0: passes
    int control, field;
  } cases[] = {
      {"all good", [](auto&) {}, 0, 0, 0},
      {"SSID empty", [](auto& v) { v.ssid.clear(); }, 7045, kIdcSsid, -1},
      {"SSID of 32 printable bytes", [](auto& v) { v.ssid = std::string(31, '~') + " "; }, 0, 0, 0},
      {"SSID of 33", [](auto& v) { v.ssid.assign(33, 'a'); }, 7046, kIdcSsid, -1},
      {"SSID with 0x7F", [](auto& v) { v.ssid = "AP\x7F"; }, 7046, kIdcSsid, -1},
      {"SSID with a control byte", [](auto& v) { v.ssid = "AP\t1"; }, 7046, kIdcSsid, -1},
      {"SSID with a non-ASCII character", [](auto& v) { v.ssid = "café"; }, 7046, kIdcSsid, -1},
      {"host address with a blank field", [](auto& v) { v.host_ip[2] = -1; }, 7042, kIdcHostIp, 2},
      {"subnet 0.0.0.0", [](auto& v) { v.subnet = {0, 0, 0, 0}; }, 0, 0, 0},
      {"subnet 255.0.255.0", [](auto& v) { v.subnet = {255, 0, 255, 0}; }, 7049, kIdcSubnet, 2},
      {"subnet 255.255.255.255", [](auto& v) { v.subnet = {255, 255, 255, 255}; }, 7049, kIdcSubnet, 3},
      {"subnet blank", [](auto& v) { v.subnet = kBlankIpFields; }, 7049, kIdcSubnet, 0},
      {"gateway blank", [](auto& v) { v.gateway[3] = -1; }, 7050, kIdcGateway, 3},
      {"terminal address blank, not sent",
       [](auto& v) {
         // A blank terminal address passes only because it is not sent.
         v.send_term_ip = false;
         v.term_ip = kBlankIpFields;
       },
       0, 0, 0},
      {"terminal address blank, sent", [](auto& v) { v.term_ip = kBlankIpFields; }, 7042, kIdcTermIp, 0},
      {"SSID checked before the addresses",
       [](auto& v) {
         v.ssid.clear();
         v.host_ip = kBlankIpFields;
       },
       7045, kIdcSsid, -1},
  };
  // A fresh prompter, document and view per case, so recorded boxes and focus do not carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedPrompter prompter;
    FakeDocument doc;
    FakeGroupView view;
    view.values = GoodGroup();
    c.set(view.values);
    TermSetGroupInfoController page(doc, view);
    EXPECT_EQ(page.Validate(), c.message == 0);
    // Take yields "<several>" if more than one box appeared, so this also checks that exactly one
    // message was shown.
    EXPECT_EQ(prompter.Take(), c.message ? UiText(c.message) : "");
    if (c.message) {
      EXPECT_EQ(view.focus, std::make_pair(c.control, c.field));
    }
  }
}

// Load alone fills the combo. Kinds 1 and 12 are labelled COM, 2 USB and 3 LAN. Kinds 10 and 11
// are not listed and lose their Select.
TEST(GroupPage, TargetListAndSelection) {
  struct Case {
    const char* what;
    std::vector<SCommTarget> targets;
    std::vector<std::string> items;
    int selection;
    // In the second case COM1 and the modem are both selected and listed. The modem is the later
    // one, so item 2 is chosen, and both keep Select 1.
    std::vector<int> selects_after;  // Select of each target after the refill
  } cases[] = {
      {"none selected: the first is",
       {Target(1, "COM1"), Target(3, "10.0.0.2")},
       {"COM1 (COM)", "10.0.0.2 (LAN)"},
       0,
       {1, 0}},
      {"unlisted kinds lose their selection; the last selected listed one is chosen",
       {Target(10, "192.168.0.5", 1), Target(1, "COM1", 1), Target(2, "USB(COM3)"), Target(12, "MODEM(COM4)", 1),
        Target(11, "term-1", 1)},
       {"COM1 (COM)", "USB(COM3) (USB)", "MODEM(COM4) (COM)"},
       2,
       {0, 1, 0, 1, 0}},
      {"only a wireless terminal selected: nothing listed is",
       {Target(10, "192.168.0.5", 1), Target(3, "10.0.0.2")},
       {"10.0.0.2 (LAN)"},
       0,
       {0, 0}},
      {"empty list", {}, {}, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDocument doc;
    doc.param.targets = c.targets;
    FakeGroupView view;
    TermSetGroupInfoController page(doc, view);
    page.Load();
    EXPECT_EQ(view.items, c.items);
    EXPECT_EQ(view.values.target_selection, c.selection);
    std::vector<int> selects;
    for (const auto& t : doc.param.targets) selects.push_back(t.Select);
    EXPECT_EQ(selects, c.selects_after);
    // Load changes Select values but must not mark the document modified.
    EXPECT_FALSE(doc.modified);
  }
}

TEST(GroupPage, LoadAndStore) {
  FakeDocument doc;
  auto& p = doc.param;
  p.SSID = "AP";
  p.HostIP = "10.0.0.1";
  p.HostSubnet = "not an address";
  p.HostGateway = "10.0.0.254";
  p.TermIP = "10.0.0.9";
  p.SendTermIP = 0;
  p.targets = {Target(1, "COM1", 1), Target(2, "USB(COM3)"), Target(10, "10.0.0.5", 1)};
  FakeGroupView view;
  TermSetGroupInfoController page(doc, view);
  page.Load();
  EXPECT_EQ(view.values.host_ip, (IpFields{10, 0, 0, 1}));
  // An unparsable subnet loads as blank fields.
  EXPECT_EQ(view.values.subnet, kBlankIpFields);
  EXPECT_FALSE(view.values.send_term_ip);
  EXPECT_EQ(view.values.target_selection, 0);

  view.values.ssid = "NEW AP";
  view.values.subnet = {255, 255, 0, 0};
  view.values.term_ip = {10, 0, 0, 10};
  view.values.send_term_ip = true;
  // Item 1 is USB(COM3), target index 1. Store sets Select on that target only and clears COM1's.
  view.values.target_selection = 1;
  page.Store();
  EXPECT_EQ(p.SSID, "NEW AP");
  EXPECT_EQ(p.HostIP, "10.0.0.1");
  EXPECT_EQ(p.HostSubnet, "255.255.0.0");
  EXPECT_EQ(p.TermIP, "10.0.0.10");
  EXPECT_EQ(p.SendTermIP, 1);
  EXPECT_EQ(p.targets[0].Select, 0);
  EXPECT_EQ(p.targets[1].Select, 1);
  EXPECT_EQ(p.targets[2].Select, 0) << "cleared by the refill, not listed";
}

// Choosing the COM4 item sets Select on target 0, the modem, which is the first target with number
// 4. Target 1 keeps the 1 it loaded with.
TEST(GroupPage, ModemAndComPortOfOneNumberShareTheSelection) {
  // A COM item takes the first target of its number, a modem one included.
  FakeDocument doc;
  doc.param.targets = {Target(12, "MODEM(COM4)"), Target(1, "COM4", 1)};
  FakeGroupView view;
  TermSetGroupInfoController page(doc, view);
  page.Load();
  ASSERT_EQ(view.items, (std::vector<std::string>{"MODEM(COM4) (COM)", "COM4 (COM)"}));
  view.values.target_selection = 1;
  page.Store();
  EXPECT_EQ(doc.param.targets[0].Select, 1);
  EXPECT_EQ(doc.param.targets[1].Select, 1) << "no item record reached it with 0";
}

// ---- security page ----

std::vector<int> Shown(const std::vector<ControlState>& states) {
  // Collects the ids of shown controls in the order SecurityControlStates lists them.
  std::vector<int> ids;
  for (const auto& s : states)
    if (s.shown) ids.push_back(s.id);
  return ids;
}

TEST(SecurityPage, VisibilityByAuthentication) {
  // Keys 0 and 2 have a size; keys 1 and 3 have none.
  const std::array<int, 4> sizes = {kWep64, kWepNone, kWep128, kWepNone};
  EXPECT_EQ(Shown(SecurityControlStates(kAuthWpaPsk, sizes)), (std::vector<int>{1145, 1146, 1163, 1164}));
  EXPECT_EQ(Shown(SecurityControlStates(kAuthWpaPeap, sizes)),
            (std::vector<int>{1145, 1146, 1165, 1166, 1167, 1168, 1169, 1170, 1175}));
  EXPECT_EQ(Shown(SecurityControlStates(kAuthWpaTls, sizes)),
            (std::vector<int>{1145, 1146, 1165, 1166, 1169, 1170, 1175, 1171, 1172, 1173, 1174, 1176, 1177}));
  // An unknown authentication value shows no control.
  EXPECT_TRUE(Shown(SecurityControlStates(-1, sizes)).empty());

  // WEP: the sixteen row controls; mode list and edit enabled only for keys
  // with a size.
  auto wep = SecurityControlStates(kAuthWep, sizes);
  std::vector<int> expected;
  for (int id = 1147; id <= 1162; ++id) expected.push_back(id);
  EXPECT_EQ(Shown(wep), expected);
  // Ids 1147 to 1162 form four rows of four. For example, id 1157 gives key (1157-1147)/4 = 2 and
  // column 2, so it is enabled only because key 2 has a size. Hidden controls must also be
  // disabled.
  for (const auto& s : wep) {
    if (!s.shown) {
      EXPECT_FALSE(s.enabled) << s.id;
      continue;
    }
    const int key = (s.id - 1147) / 4, column = (s.id - 1147) % 4;
    EXPECT_EQ(s.enabled, column < 2 || sizes[key] != kWepNone) << s.id;
  }
}

TermSetSecurityValues WithAuthority(int authority) {
  TermSetSecurityValues v;
  v.authority = authority;
  return v;
}

TEST(SecurityPage, Validation) {
  // A real file c.der, so certificate paths can name an existing file, a missing one or a folder.
  qk::ScopedTempDir dir("sec");
  const std::string file = dir.path() + "/c.der";
  qk::testing::WriteAll(file, "x");
  // Builds WEP values with one key row set: index, size, input mode (the hexadecimal cases use 1,
  // the text ones 0) and text.
  auto wep = [](int key, int size, int mode, const std::string& text) {
    TermSetSecurityValues v = WithAuthority(kAuthWep);
    v.key_size[key] = size;
    v.key_mode[key] = mode;
    v.keys[key] = text;
    return v;
  };
  // TLS values whose three certificate paths all name the existing file, before set spoils one.
  auto tls = [&](std::function<void(TermSetSecurityValues&)> set) {
    TermSetSecurityValues v = WithAuthority(kAuthWpaTls);
    v.root_cert = v.client_cert = v.secret_key = file;
    set(v);
    return v;
  };
  auto with = [](int authority, std::function<void(TermSetSecurityValues&)> set) {
    TermSetSecurityValues v = WithAuthority(authority);
    set(v);
    return v;
  };
  // Twenty-six hexadecimal digits is the accepted 128-bit length, while a 64-bit text key needs
  // five characters. The focus for key k's edit is 1150 + 4k, for example 1158 for key 2.
  const std::string hex26 = "0123456789abcdefABCDEF0123";
  struct Case {
    const char* what;
    TermSetSecurityValues values;
    uint32_t message;
    int focus;
  } cases[] = {
      {"WEP, no key in use", WithAuthority(kAuthWep), 0, 0},
      {"64bit text key of 5", wep(0, kWep64, 0, "abcde"), 0, 0},
      {"64bit text key of 4", wep(0, kWep64, 0, "abcd"), 7048, 1150},
      {"empty key", wep(1, kWep128, 0, ""), 7047, 1154},
      {"128bit hexadecimal of 26", wep(2, kWep128, 1, hex26), 0, 0},
      {"128bit hexadecimal of 25", wep(2, kWep128, 1, hex26.substr(1)), 7048, 1158},
      {"hexadecimal key with a 'g'", wep(3, kWep64, 1, "012345678g"), 7048, 1162},
      {"key of size none is not checked", wep(3, kWepNone, 1, "?"), 0, 0},
      {"text key with a double-byte character", wep(0, kWep64, 0, "あbcd"), 7048, 1150},
      {"text key with half-width katakana", wep(0, kWep64, 0, "ｱｲｳｴｵ"), 0, 0},
      {"PSK empty", WithAuthority(kAuthWpaPsk), 7060, 1164},
      {"PSK of 7", with(kAuthWpaPsk, [](auto& v) { v.psk = "1234567"; }), 7061, 1164},
      {"PSK of 8", with(kAuthWpaPsk, [](auto& v) { v.psk = "12345678"; }), 0, 0},
      {"PSK of 63", with(kAuthWpaPsk, [](auto& v) { v.psk.assign(63, 'p'); }), 0, 0},
      {"PSK of 64", with(kAuthWpaPsk, [](auto& v) { v.psk.assign(64, 'p'); }), 7061, 1164},
      {"PSK with a kanji", with(kAuthWpaPsk, [](auto& v) { v.psk = "password鍵"; }), 7061, 1164},
      {"PEAP user id of 33", with(kAuthWpaPeap, [](auto& v) { v.user_id.assign(33, 'u'); }), 7062, 1166},
      {"PEAP password of 33", with(kAuthWpaPeap, [](auto& v) { v.password.assign(33, 'p'); }), 7063, 1168},
      {"PEAP without root certificate", WithAuthority(kAuthWpaPeap), 7086, 1170},
      {"PEAP root certificate names a folder", with(kAuthWpaPeap, [&](auto& v) { v.root_cert = dir.path(); }),
       7064, 1170},
      {"PEAP complete, empty user and password", with(kAuthWpaPeap, [&](auto& v) { v.root_cert = file; }), 0, 0},
      {"TLS complete; its password is not checked", tls([](auto& v) { v.password.assign(100, 'p'); }), 0, 0},
      {"TLS user id of 33", tls([](auto& v) { v.user_id.assign(33, 'u'); }), 7062, 1166},
      {"TLS client certificate empty", tls([](auto& v) { v.client_cert.clear(); }), 7087, 1172},
      {"TLS client certificate missing", tls([&](auto& v) { v.client_cert = file + "x"; }), 7065, 1172},
      {"TLS private key empty", tls([](auto& v) { v.secret_key.clear(); }), 7088, 1174},
      {"TLS private key missing", tls([&](auto& v) { v.secret_key = file + "x"; }), 7066, 1174},
  };
  // A fresh prompter, document and view per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedPrompter prompter;
    FakeDocument doc;
    FakeSecurityView view;
    view.values = c.values;
    TermSetSecurityController page(doc, view);
    EXPECT_EQ(page.Validate(), c.message == 0);
    EXPECT_EQ(prompter.Take(), c.message ? UiText(c.message) : "");
    if (c.message) {
      EXPECT_EQ(view.focus, c.focus);
    }
  }
}

// Stored sizes map 5 to kWep64 and 13 to kWep128, and any other value (7, 0) to kWepNone. Key
// edits are configured only for keys with a size, taking their mode from WEP_KeyInpMode and their
// length from the size.
TEST(SecurityPage, LoadAndStoreMapKeySizes) {
  FakeDocument doc;
  auto& p = doc.param;
  p.Authority = kAuthWep;
  p.WEP_KeyNo = 2;
  p.WEP_KeySize = {5, 13, 7, 0};
  p.WEP_KeyInpMode = {1, 0, 1, 0};
  p.WEP_Key = {"0102030405", "ABCDEFGHIJKLM", "zz", ""};
  FakeSecurityView view;
  TermSetSecurityController page(doc, view);
  page.Load();
  EXPECT_EQ(view.values.key_no, 2);
  EXPECT_EQ(view.values.key_size, (std::array<int, 4>{kWep64, kWep128, kWepNone, kWepNone}));
  EXPECT_EQ(view.key_edits, (std::vector<std::array<int, 3>>{{0, kKeyHex, kKeyShort}, {1, kKeyText, kKeyLong}}));
  EXPECT_FALSE(view.states.empty());

  // Giving key 3 a size and then signalling the change marks the document modified and
  // reconfigures that key's edit. Store then writes 13 for it and 0 for key 2, whose size 7 loaded
  // as none.
  view.values.key_size[3] = kWep128;
  view.values.key_no = 3;
  page.OnSelectionChanged();
  EXPECT_TRUE(doc.modified);
  EXPECT_EQ(view.key_edits.back(), (std::array<int, 3>{3, kKeyText, kKeyLong}));
  page.Store();
  EXPECT_EQ(p.WEP_KeySize, (std::array<int, 4>{5, 13, 0, 13}));
  EXPECT_EQ(p.WEP_KeyNo, 3);
  EXPECT_EQ(p.WEP_Key[2], "zz") << "kept as typed";
}

TEST(SecurityPage, BrowseForCertificateFiles) {
  qk::ScopedTempDir dir("browse");
  const std::string sub = dir.path() + "/certs";
  qk::paths::MakeFolders(sub);
  FakeDocument doc;
  FakeSecurityView view;
  TermSetSecurityController page(doc, view);

  // Kind 0 uses der with text 61216 and kind 1 txt with 61217. A missing file starts in the
  // application folder, a folder named without a slash starts in its parent, and with a slash it
  // starts in the folder itself.
  view.chosen = "/pki/root.der";
  EXPECT_EQ(page.BrowseCertFile(sub + "/missing.der", 0), "/pki/root.der");
  EXPECT_EQ(view.dialogs.back(), (std::array<std::string, 3>{"der", UiText(61216), GetAppFolder()}));
  EXPECT_EQ(page.BrowseCertFile(sub, 1), "/pki/root.der");
  EXPECT_EQ(view.dialogs.back(), (std::array<std::string, 3>{"txt", UiText(61217), dir.path() + "/"}));
  EXPECT_EQ(page.BrowseCertFile(sub + "/", 0), "/pki/root.der");
  EXPECT_EQ(view.dialogs.back()[2], sub + "/");
  // Kind 2 opens no dialog and returns the current path unchanged.
  EXPECT_EQ(page.BrowseCertFile("as is", 2), "as is");
  EXPECT_EQ(view.dialogs.size(), 3u) << "no dialog for another kind";

  view.chosen.reset();
  // A cancelled dialog returns an empty string, not the old path.
  EXPECT_EQ(page.BrowseCertFile("old", 0), "");
  page.OnBrowse(kIdcBrowseSecretKey);
  EXPECT_TRUE(view.texts.empty()) << "a cancelled browse changes nothing";
  view.chosen = "/pki/key.txt";
  page.OnBrowse(kIdcBrowseSecretKey);
  EXPECT_EQ(view.texts, (std::vector<std::pair<int, std::string>>{{kIdcSecretKey, "/pki/key.txt"}}));
}

// ---- file page ----

TEST(FilePage, RowTexts) {
  // Codes 0 to 4 each get a label ending in a space, and code 5 gets none. Code 3 joins the old
  // and new remote names with an arrow in the middle cell.
  struct Case {
    CFileCmd cmd;
    std::array<std::string, 3> cells;
  } cases[] = {
      {Cmd(0, "1:\\A.DAT", "/d/a.dat"), {"送信 ", "1:\\A.DAT", "/d/a.dat"}},
      {Cmd(1, "3:\\LOG.TXT", "/d/log.txt"), {"受信 ", "3:\\LOG.TXT", "/d/log.txt"}},
      {Cmd(2, "2:", "/d/"), {"ログ受信 ", "2:", "/d/"}},
      {Cmd(3, "1:\\OLD", "", "1:\\NEW"), {"名前変更 ", "1:\\OLD → 1:\\NEW", ""}},
      {Cmd(4, "1:\\X", ""), {"削除 ", "1:\\X", ""}},
      {Cmd(5, "1:\\X", "/y"), {"", "1:\\X", "/y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandRowTexts(c.cmd), c.cells) << c.cmd.code;
}

TEST(FilePage, ValidationLoadAndStore) {
  qk::ScopedTempDir dir("files");
  qk::testing::WriteAll(dir.path() + "/plain", "x");
  FakeDocument doc;
  auto& p = doc.param;
  p.SendDir = dir.path() + "/send";
  // A retry count of 11 makes Validate refuse with the 0 to 10 range text before the folder is
  // checked.
  p.RetryCount = 11;  // only a hand-edited settings file holds it
  p.StopOnErr = 0;
  p.commands = {Cmd(0, "1:\\A", "/a")};
  doc.modified = true;
  FakeFileView view;
  TermSelFileController page(doc, view);
  page.Load();
  EXPECT_EQ(view.folder, dir.path() + "/send/");
  EXPECT_EQ(view.rows.size(), 1u);
  // Load adds a trailing slash to the folder and clears the modified flag that was set beforehand.
  EXPECT_FALSE(doc.modified);

  ScopedPrompter prompter;
  EXPECT_FALSE(page.Validate());
  EXPECT_EQ(prompter.Take(), "0～10の範囲で入力してください。");
  p.RetryCount = 10;
  page.Load();
  struct Case {
    std::string folder;
    uint32_t message;
  } cases[] = {{"", 7031}, {dir.path() + "/plain", 7030}, {dir.path() + "/new/", 0}, {"rel", 0}};
  for (const auto& c : cases) {
    view.folder = c.folder;
    // Focus is reset so a passing case cannot inherit the focus of an earlier failure.
    view.focus = 0;
    EXPECT_EQ(page.Validate(), c.message == 0) << c.folder;
    EXPECT_EQ(prompter.Take(), c.message ? UiText(c.message) : "") << c.folder;
    EXPECT_EQ(view.focus, c.message ? kIdcSendFolder : 0);
  }

  // Store normalises "a/../out" to "out/" and derives RecvDir by adding "Recv/". The retry count,
  // the stop flag and the commands are kept.
  view.folder = dir.path() + "/a/../out";
  page.Store();
  EXPECT_EQ(p.SendDir, dir.path() + "/out/");
  EXPECT_EQ(p.RecvDir, dir.path() + "/out/Recv/");
  EXPECT_EQ(p.RetryCount, 10);
  EXPECT_EQ(p.StopOnErr, 0);
  EXPECT_EQ(p.commands.size(), 1u);
}

TEST(FilePage, TheCommandDialogGetsTheFolderThePageShows) {
  qk::ScopedTempDir dir("files");
  FakeDocument doc;
  doc.param.SendDir = dir.path() + "/stored/";
  doc.param.ExistSubSendDir = 1;
  FakeFileView view;
  TermSelFileController page(doc, view);
  page.Load();
  // The dialog gets the folder typed into the view, with a slash added, not the stored one. It
  // also gets ExistSubSendDir as send_sub.
  view.folder = dir.path() + "/typed";  // edited, not yet stored
  page.OnAdd();
  EXPECT_EQ(view.folders.send_dir, dir.path() + "/typed/");
  EXPECT_EQ(view.folders.send_sub, 1);
  // The second add succeeds and gives OnEdit a row 0. All three calls open the dialog, hence the
  // count of 3.
  view.answer = Cmd(0, "1:A", "a.dat");
  page.OnAdd();
  view.mark = 0;
  view.folder.clear();
  page.OnEdit();
  EXPECT_EQ(view.folders.send_dir, "") << "no folder: the dialog's browse refuses every file";
  EXPECT_EQ(view.dialogs, 3);
}

TEST(FilePage, ListOperations) {
  FakeDocument doc;
  FakeFileView view;
  TermSelFileController page(doc, view);
  page.Load();
  auto remotes = [&] {
    std::vector<std::string> r;
    for (const auto& c : page.Commands()) r.push_back(c.RemoteFileName);
    return r;
  };

  // With no answer the dialog reports cancel: nothing is added and the document stays unmodified.
  page.OnAdd();  // cancelled
  EXPECT_TRUE(page.Commands().empty());
  EXPECT_FALSE(doc.modified);
  for (const char* name : {"1:A", "1:B", "1:C"}) {
    view.answer = Cmd(0, name, "/x");
    page.OnAdd();
  }
  EXPECT_EQ(remotes(), (std::vector<std::string>{"1:A", "1:B", "1:C"}));
  EXPECT_EQ(view.rows.size(), 3u);
  EXPECT_TRUE(doc.modified);

  // OnUp swaps the selected row with the one above and moves the mark with it. At row 0 it does
  // nothing.
  view.mark = 2;
  page.OnUp();
  EXPECT_EQ(remotes(), (std::vector<std::string>{"1:A", "1:C", "1:B"}));
  EXPECT_EQ(view.mark, 1);
  page.OnUp();
  page.OnUp();  // at the top: nothing
  EXPECT_EQ(remotes(), (std::vector<std::string>{"1:C", "1:A", "1:B"}));
  EXPECT_EQ(view.mark, 0);
  page.OnDown();
  EXPECT_EQ(remotes(), (std::vector<std::string>{"1:A", "1:C", "1:B"}));

  // OnEdit replaces the selected row with the dialog's answer and refreshes its label. A cancelled
  // edit leaves the list as it was.
  view.mark = 1;
  view.answer = Cmd(4, "1:D", "");
  page.OnEdit();
  EXPECT_EQ(remotes(), (std::vector<std::string>{"1:A", "1:D", "1:B"}));
  EXPECT_EQ(view.rows[1][0], "削除 ");
  view.answer.reset();
  page.OnEdit();  // cancelled
  EXPECT_EQ(remotes(), (std::vector<std::string>{"1:A", "1:D", "1:B"}));

  // Deleting the last row selects the new last row, and deleting row 0 keeps the mark at 0.
  view.mark = 2;
  page.OnDelete();  // the last row: the new last is selected
  EXPECT_EQ(remotes(), (std::vector<std::string>{"1:A", "1:D"}));
  EXPECT_EQ(view.mark, 1);
  view.mark = 0;
  page.OnDelete();
  EXPECT_EQ(view.mark, 0);
  page.OnDelete();
  EXPECT_TRUE(page.Commands().empty());
  view.mark = -1;
  page.OnDelete();  // no selection: nothing

  // At most 32 commands: the 33rd add is ignored without a dialog.
  view.answer = Cmd(0, "1:N", "/n");
  // The list was emptied above, so 32 adds fill it. The 33rd returns before the dialog, which the
  // unchanged dialog count shows.
  for (int i = 0; i < 32; ++i) page.OnAdd();
  const int dialogs = view.dialogs;
  page.OnAdd();
  EXPECT_EQ(page.Commands().size(), 32u);
  EXPECT_EQ(view.dialogs, dialogs);

  doc.modified = false;
  // A browsed folder gets a trailing slash and marks the document modified.
  view.browsed = "/srv/send";
  page.OnBrowse();
  EXPECT_EQ(view.folder, "/srv/send/");
  EXPECT_TRUE(doc.modified);
}

}  // namespace
}  // namespace tesseldesk::ui
