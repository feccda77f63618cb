/*
 * Tests CParamData, the model that loads the INI profile into its parameter blocks and saves them
 * back, passing the secret fields through a qk::DataProtect whose key file sits in the sandbox.
 * Each test runs in its own EngineSandbox with fake detected units. The Settings fixture writes
 * raw INI text to the profile path, reads the file back whole or by section, and builds fresh
 * models with Model(), so a load after a save sees only what reached the file. The cases cover
 * defaults, values changed on load, round trips, hidden mode, foreign sections, secrets, failed
 * saves that leave file and model as before, key order, resets and detected units.
 */
#include "tesseldesk/engine/param_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <fstream>
#include <sstream>

#include "platform/file_io.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fake_units.h"

namespace tesseldesk {
namespace {

using Snapshot = qk::ini::Snapshot;

class Settings : public ::testing::Test {
 protected:
  // Replaces the profile with exactly these bytes; binary mode keeps the \r\n line ends that the
  // hidden-mode test relies on.
  void Put(const std::string& text) { std::ofstream(ini_, std::ios::binary | std::ios::trunc) << text; }
  std::string Text() const {
    std::string data;
    // A file that cannot be read leaves data empty, so a missing profile reads as "".
    qk::fileio::ReadFile(ini_, data);
    return data;
  }
  // The lines of one section, header included, as written.
  std::string Section(const std::string& name) const {
    std::string text = Text();
    // The section runs from its header to just after the newline before the next "[", or to the
    // end of the file; e.g. "[A]\nk=1\n[B]" gives at 0, end 7 and the 8 bytes "[A]\nk=1\n". A
    // missing header gives "".
    std::size_t at = text.find("[" + name + "]");
    if (at == std::string::npos) return "";
    std::size_t end = text.find("\n[", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  // Every model gets the same path and the same shared protector, so a second model can open the
  // secrets the first one saved.
  CParamData Model() { return CParamData(ini_, protect_); }

  testing::EngineSandbox box;
  testing::ScopedFakeUnits units;
  // Declared after box and units, so it is initialised after them.
  std::string ini_ = ProfilePath();
  std::shared_ptr<const qk::DataProtect> protect_ =
      std::make_shared<const qk::DataProtect>(box.root() + "/key/machine.key");
};

TEST_F(Settings, MissingFileGivesEveryDefault) {
  CParamData p = Model();
  const int64_t before = std::time(nullptr);
  p.LoadAll();
  const int64_t after = std::time(nullptr);
  const std::string app = GetAppFolder();
  const CSysParam& s = p.SysParam;
  EXPECT_EQ(std::make_tuple(s.PrevMultiInst, s.MinimizeStart, s.PopupCommState, s.AdjustTime, s.TaskTrayIcon),
            std::make_tuple(1, 0, 1, 1, 0));
  EXPECT_EQ(std::make_tuple(s.SearchTimeout, s.CommTimeout, s.LogFormat, s.LogDriveType, s.EchoLog, s.EchoLogPort),
            std::make_tuple(30, 10, 0, 2, 0, 9999));
  EXPECT_EQ(std::make_tuple(s.DefLanPort, s.DefRfPort, s.DefNIPort), std::make_tuple(9004, 65003, 65021));
  EXPECT_EQ(s.Vemo_Dir, app);

  const auto& t = p.TermSetParam;
  EXPECT_EQ(t.HostSubnet, "255.255.255.0");
  EXPECT_EQ(t.TermIP, "0.0.0.0");
  EXPECT_EQ(t.SendTermIP, 1);
  EXPECT_EQ(t.SendDir, app);
  // With no file, RecvDir is the default SendDir with "Recv/" added.
  EXPECT_EQ(t.RecvDir, app + "Recv/");
  EXPECT_EQ(t.FolderName, app);
  EXPECT_EQ(t.RetryCount, 3);
  EXPECT_TRUE(t.targets.empty());
  EXPECT_TRUE(t.commands.empty());

  EXPECT_EQ(p.ManualParam.RecvDir, app);
  EXPECT_EQ(p.ManualParam.GetSameFile, 2);
  EXPECT_EQ(p.ManualParam.RetryCount, 0);
  EXPECT_EQ(p.ListenParam.RecvDir, app);
  // The two automatic slots differ only in their default ListenPort, 10000 and 10001.
  for (int i = 0; i < 2; ++i) {
    const auto& a = p.AutoParam[i];
    EXPECT_EQ(a.ListenPort, 10000 + i);
    EXPECT_EQ(a.Week, 1);
    EXPECT_EQ(a.WhatEveryDay, 1);
    EXPECT_EQ(a.RetryCount, 3);
    for (int64_t time : {a.OpeningDay, a.InputOpeningDay, a.StartTime}) {
      EXPECT_GE(time, before);
      EXPECT_LE(time, after);
    }
  }
  EXPECT_EQ(p.TestMode, 0);
}

TEST_F(Settings, ValuesLoadAsStoredExceptTheTwoTheModelLimits) {
  Put("[SystemParam]\nLogDriveType=5\nDefLanPort=70000\nDefRfPort=-1\nSearchTimeout=4\nCommTimeout=61\n"
      "LogFormat=-2147483641\n"
      "[TermInitParam]\nSendDir=/send\nRetryCount=11\n"
      "[AutoFileTransParam1]\nWeek=255\nRetryCount=-1\nStartTime=-1\n"
      "[AutoFileTransParam2]\nRetryCount=10\nWeek=64\n");
  CParamData p = Model();
  p.LoadAll();
  // A stored LogDriveType of 5 loads as the default 2.
  EXPECT_EQ(p.SysParam.LogDriveType, 2);
  // Ports come back as 16-bit values: 70000 - 65536 = 4464, and -1 gives 65535.
  EXPECT_EQ(p.SysParam.DefLanPort, 4464);
  EXPECT_EQ(p.SysParam.DefRfPort, 65535);
  EXPECT_EQ(p.SysParam.SearchTimeout, 4) << "as stored: the system page refuses it";
  EXPECT_EQ(p.SysParam.CommTimeout, 61);
  // -2147483641 is 0x80000007 as a signed 32-bit value, so LogFormat loads exactly as stored.
  EXPECT_EQ(p.SysParam.LogFormat, int32_t(0x80000007u));
  EXPECT_EQ(p.TermSetParam.RecvDir, "/send/Recv/") << "one slash between SendDir and Recv";
  EXPECT_EQ(p.TermSetParam.RetryCount, 11) << "as stored: the file-list page refuses it";
  // Week 255 loads as 127, while 64 is kept; RetryCount -1 is kept.
  EXPECT_EQ(p.AutoParam[0].Week, 127);
  EXPECT_EQ(p.AutoParam[0].RetryCount, -1);
  // The stored -1 is read as an unsigned 32-bit count, which is 4294967295.
  EXPECT_EQ(p.AutoParam[0].StartTime, 4294967295LL) << "read back unsigned";
  EXPECT_EQ(p.AutoParam[1].RetryCount, 10);
  EXPECT_EQ(p.AutoParam[1].Week, 64);

  ASSERT_TRUE(p.SaveAll());
  Snapshot snap(ini_);
  // On save, LogDriveType is written as the loaded 2, while LogFormat and StartTime go back in
  // their signed text form, so the file keeps "-1".
  EXPECT_EQ(snap.GetInt("SystemParam", "LogDriveType", 0), 2);
  EXPECT_EQ(snap.GetString("SystemParam", "LogFormat"), "-2147483641");
  EXPECT_EQ(snap.GetString("AutoFileTransParam1", "StartTime"), "-1");
  EXPECT_EQ(snap.GetInt("SystemParam", "SearchTimeout", 0), 4);
  EXPECT_EQ(snap.GetInt("TermInitParam", "RetryCount", 0), 11);
  EXPECT_EQ(snap.GetInt("AutoFileTransParam1", "RetryCount", 0), -1);
}

TEST_F(Settings, SaveAndLoadReproduceEveryStoredField) {
  CParamData p = Model();
  p.LoadAll();
  CSysParam& s = p.SysParam;
  s.PrevMultiInst = 0;
  s.MinimizeStart = 1;
  s.PopupCommState = 2;
  s.AdjustTime = 0;
  s.TaskTrayIcon = 1;
  // Every field gets a value that differs from its default, so a field the save or load drops
  // would show in the tuple check below.
  s.SearchTimeout = 60;
  s.CommTimeout = 5;
  // The high bit is set so the test checks that the sign survives the round trip.
  s.LogFormat = int32_t(0x8000000Fu);
  s.Vemo_Dir = "/home/op/vemo/";
  s.EchoLog = 1;
  s.EchoLogPort = 12345;
  s.ResizeWnd = 1;
  s.DefLanPort = 65535;
  s.DefRfPort = 41003;
  s.DefNIPort = 41021;
  auto& t = p.TermSetParam;
  t.Enable = 1;
  t.SSID = "ssid with blanks";
  t.HostIP = "192.168.1.1";
  t.WEP_KeyNo = 2;
  t.WEP_KeySize = {1, 2, 3, 4};
  t.WEP_KeyInpMode = {0, 1, 0, 1};
  t.WEP_Key = {"wep-key-first", "", "三番目の鍵", "wep-key-fourth"};
  t.PSK = "pass phrase";
  t.UserID = "user";
  t.Password = "secret";
  t.RootCertificate = "/certs/root.pem";
  t.RecvDir = "/recv/";
  t.targets = {};
  SCommTarget rf;
  // A single RF target; the load must return just this one, with its name and Select.
  rf.head.kind = QKPORT_RF;
  rf.head.port = 65003;
  rf.name = "HT-01";
  rf.Select = 1;
  t.targets.push_back(rf);
  CFileCmd cmd;
  cmd.code = kCmdReceive;
  cmd.RemoteFileName = "2:\\DATA.TXT";
  cmd.LocalFileName = "DATA.TXT";
  t.commands = {cmd};
  t.RetryCount = 0;
  p.ManualParam.RecvDir = "/manual/";
  p.ManualParam.ConfirmDelete = 1;
  p.ManualParam.IsCompressed = 1;
  p.ListenParam.AutoExitOnListening = 1;
  p.ListenParam.SocketServerMode = 1;
  p.ListenParam.GetSameFile = 1;
  auto& a = p.AutoParam[1];
  a.Enable = 1;
  a.Cycle = 3;
  a.Week = 0x55;
  a.Day = 31;
  a.OpeningDay = 3000000000LL;   // above 2^31
  a.StartTime = 5000000000LL;    // above 2^32: comes back as its low 32 bits
  a.InputOpeningDay = -100;      // before 1970: comes back as a large count
  a.RemoteStart = 1;
  a.ListenPort = 20001;
  a.ExistSubSendDir = 1;
  // Two commands in the second automatic slot, checked by count after the reload.
  a.commands = {cmd, cmd};
  ASSERT_TRUE(p.SaveAll());

  CParamData q = Model();
  q.LoadAll();
  const CSysParam& r = q.SysParam;
  EXPECT_EQ(std::make_tuple(r.PrevMultiInst, r.MinimizeStart, r.PopupCommState, r.AdjustTime, r.TaskTrayIcon,
                            r.SearchTimeout, r.CommTimeout, r.LogFormat, r.Vemo_Dir, r.EchoLog, r.EchoLogPort,
                            r.ResizeWnd, r.DefLanPort, r.DefRfPort, r.DefNIPort),
            std::make_tuple(0, 1, 2, 0, 1, 60, 5, int32_t(0x8000000Fu), std::string("/home/op/vemo/"), 1, 12345, 1,
                            65535, 41003, 41021));
  const auto& u = q.TermSetParam;
  EXPECT_EQ(u.SSID, "ssid with blanks");
  EXPECT_EQ(u.HostIP, "192.168.1.1");
  EXPECT_EQ(u.WEP_KeySize, t.WEP_KeySize);
  EXPECT_EQ(u.WEP_KeyInpMode, t.WEP_KeyInpMode);
  EXPECT_EQ(u.WEP_Key, t.WEP_Key);
  EXPECT_EQ(u.PSK, "pass phrase");
  EXPECT_EQ(u.Password, "secret");
  EXPECT_EQ(u.RootCertificate, "/certs/root.pem");
  EXPECT_EQ(u.RecvDir, "/recv/");
  ASSERT_EQ(u.targets.size(), 1u);
  EXPECT_EQ(u.targets[0].name, "HT-01");
  EXPECT_EQ(u.targets[0].Select, 1);
  ASSERT_EQ(u.commands.size(), 1u);
  EXPECT_EQ(u.commands[0].RemoteFileName, "2:\\DATA.TXT");
  EXPECT_EQ(u.RetryCount, 0);
  EXPECT_EQ(q.ManualParam.RecvDir, "/manual/");
  EXPECT_EQ(q.ManualParam.ConfirmDelete, 1);
  EXPECT_EQ(q.ManualParam.IsCompressed, 1);
  EXPECT_EQ(q.ListenParam.AutoExitOnListening, 1);
  EXPECT_EQ(q.ListenParam.SocketServerMode, 1);
  EXPECT_EQ(q.ListenParam.GetSameFile, 1);
  const auto& b = q.AutoParam[1];
  EXPECT_EQ(std::make_tuple(b.Enable, b.Cycle, b.Week, b.Day, b.RemoteStart, b.ListenPort, b.ExistSubSendDir),
            std::make_tuple(1, 3, uint8_t(0x55), 31, 1, 20001, 1));
  // The load also fills LoadedExistSubSendDir with the stored ExistSubSendDir, 1 here.
  EXPECT_EQ(b.LoadedExistSubSendDir, 1);
  EXPECT_EQ(b.OpeningDay, 3000000000LL);
  // 5000000000 keeps its low 32 bits: 5000000000 - 4294967296 = 705032704.
  EXPECT_EQ(b.StartTime, 5000000000LL - 4294967296LL);
  // -100 read back as an unsigned 32-bit count is 4294967296 - 100 = 4294967196.
  EXPECT_EQ(b.InputOpeningDay, 4294967196LL);
  EXPECT_EQ(b.commands.size(), 2u);

  // The secrets are in the file only in protected form.
  const std::string text = Text();
  // Scans the raw file for each secret in plain text; none may appear, the non-ASCII key included.
  for (const char* plain : {"pass phrase", "secret", "wep-key-first", "三番目の鍵", "wep-key-fourth"})
    EXPECT_EQ(text.find(plain), std::string::npos) << plain;
  Snapshot snap(ini_);
  EXPECT_EQ(snap.GetString("TermInitParam", "WEP_Key2"), "") << "an empty key is written empty";
  EXPECT_TRUE(qk::DataProtect::IsProtected(snap.GetString("TermInitParam", "PSK")));
  EXPECT_EQ(snap.GetString("TermInitParam", "UserID"), "user") << "UserID is a plain string";

  struct stat st;
  ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
  // The saved profile must have mode 0660: read and write for owner and group only.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(Settings, HiddenModeLeavesItsEightKeysUntouched) {
  // Spaces around "=", a trailing blank, quotes and \r\n line ends let the test check that these
  // keys stay byte for byte as stored.
  const std::string sys =
      "[SystemParam]\r\nPrevMultiInst = 0\r\nMinimizeStart=1 \r\nPopupCommState=\"2\"\r\nTaskTrayIcon=1\r\n"
      "Vemo_Dir=/somewhere/\r\nResizeWnd=7\r\n";
  const std::string listen = "[TermServerParam]\r\nAutoExitOnListening=  1\r\nDisableCloseOnListening=1\r\n";
  Put(sys + listen);
  // Set before the load; the model then holds fixed values for the eight keys, e.g. PrevMultiInst
  // 1 although the file says 0, and Vemo_Dir empty.
  SetHiddenMode();
  CParamData p = Model();
  p.LoadAll();
  EXPECT_EQ(p.SysParam.PrevMultiInst, 1);
  EXPECT_EQ(p.SysParam.MinimizeStart, 0);
  EXPECT_EQ(p.SysParam.PopupCommState, 0);
  EXPECT_EQ(p.SysParam.TaskTrayIcon, 0);
  EXPECT_EQ(p.SysParam.Vemo_Dir, "");
  EXPECT_EQ(p.SysParam.ResizeWnd, 0);
  EXPECT_EQ(p.ListenParam.AutoExitOnListening, 0);
  EXPECT_EQ(p.ListenParam.DisableCloseOnListening, 0);
  // A change in memory to a hidden key must still not reach the file.
  p.SysParam.MinimizeStart = 1;
  ASSERT_TRUE(p.SaveAll());
  const std::string text = Text();
  // The SystemParam block, with its original spacing and line ends, must still open the file.
  EXPECT_EQ(text.find(sys), 0u) << text;
  // rfind with position 0 only checks that the section starts with the original listen text.
  EXPECT_EQ(Section("TermServerParam").rfind(listen, 0), 0u) << Section("TermServerParam");
}

TEST_F(Settings, TestModeAndForeignSectionsSurviveSaves) {
  // Sections the model does not own come first; after the save the model's sections follow them
  // and the foreign lines must be unchanged.
  Put("[Recent File List]\nFile1=/x.ini\n[TestMode]\nTestMode=1\n[Settings]\nPreview Pages=2\n");
  CParamData p = Model();
  p.LoadAll();
  EXPECT_EQ(p.TestMode, 1);
  p.TestMode = 0;  // never written
  ASSERT_TRUE(p.SaveAll());
  // A second save must not reorder or repeat the sections.
  ASSERT_TRUE(p.SaveAll());
  CParamData q = Model();
  q.LoadAll();
  EXPECT_EQ(q.TestMode, 1);
  EXPECT_EQ(Text().rfind("[Recent File List]\nFile1=/x.ini\n[TestMode]\nTestMode=1\n[Settings]\nPreview Pages=2\n"
                         "[SystemParam]\n",
                         0),
            0u);
}

TEST_F(Settings, SecretsTypedPlainOrFromAnotherPc) {
  qk::DataProtect other_pc(box.root() + "/other/machine.key");
  // Protected with a different key file, so this model's protector cannot open it.
  const std::string foreign = *other_pc.Protect("their password");
  // One secret in plain text, one from the other key, and one that carries a protected-looking
  // prefix but cannot be opened.
  Put("[TermInitParam]\nPSK=typed in plain\nPassword=" + foreign + "\nWEP_Key1=QKP1:damaged\n");
  CParamData p = Model();
  p.LoadAll();
  // A plain value is taken as typed.
  EXPECT_EQ(p.TermSetParam.PSK, "typed in plain");
  EXPECT_EQ(p.TermSetParam.Password, "") << "another PC's value cannot be opened";
  EXPECT_EQ(p.TermSetParam.WEP_Key[0], "");
  ASSERT_TRUE(p.SaveAll());
  Snapshot snap(ini_);
  const std::string psk = snap.GetString("TermInitParam", "PSK");
  // The plain PSK is written back protected by the next save and opens to the same text.
  EXPECT_TRUE(qk::DataProtect::IsProtected(psk));
  EXPECT_EQ(protect_->Unprotect(psk), "typed in plain");
  EXPECT_EQ(snap.GetString("TermInitParam", "Password"), foreign) << "kept, never overwritten with empty";
  // The value that could not be opened is also written back as it was stored.
  EXPECT_EQ(snap.GetString("TermInitParam", "WEP_Key1"), "QKP1:damaged");

  p.TermSetParam.Password = "new password";  // the operator edits it
  ASSERT_TRUE(p.SaveAll());
  // Once the operator sets a new value, it replaces the kept one.
  EXPECT_EQ(protect_->Unprotect(Snapshot(ini_).GetString("TermInitParam", "Password")), "new password");
  p.TermSetParam.Password.clear();
  ASSERT_TRUE(p.SaveAll());
  // Clearing the field writes the key empty, not the old protected value.
  EXPECT_EQ(Snapshot(ini_).GetString("TermInitParam", "Password"), "");

  p.ResetTermSetParam();  // deleting the settings deletes the unreadable key too
  ASSERT_TRUE(p.SaveAll());
  EXPECT_EQ(Snapshot(ini_).GetString("TermInitParam", "WEP_Key1"), "");
}

TEST_F(Settings, AFailedSaveIsReportedAndChangesNothing) {
  Put("[SystemParam]\nEchoLogPort=1111\n");
  const std::string before = Text();
  CParamData p = Model();
  p.LoadAll();
  p.SysParam.EchoLogPort = 2222;
  // A newline cannot be held by a line-based INI value, so the save fails; the log line ends with
  // 22, the Linux value of EINVAL.
  p.TermSetParam.SSID = "two\nlines";
  EXPECT_FALSE(p.SaveAll());
  EXPECT_EQ(Text(), before);
  // The log text is the profile path followed by the message and the error number in parentheses.
  EXPECT_EQ(box.LogTexts().back(), ini_ + "の保存に失敗しました(22)");

  p.TermSetParam.SSID = "one line";
  // The profile's folder does not exist, so this save fails with 2, the Linux value of ENOENT.
  CParamData elsewhere(box.root() + "/missing/TesselDesk.ini", protect_);
  elsewhere.LoadAll();
  EXPECT_FALSE(elsewhere.SaveAll());
  EXPECT_EQ(box.LogTexts().back(), box.root() + "/missing/TesselDesk.iniの保存に失敗しました(2)");

  // A secret that cannot be protected (the key file is damaged) saves nothing.
  ASSERT_TRUE(qk::paths::MakeFolders(box.root() + "/key"));
  // With the key file damaged, protecting PSK fails, and the whole save is abandoned before the
  // file is touched.
  std::ofstream(protect_->key_file(), std::ios::trunc) << "not a key";
  p.TermSetParam.PSK = "psk";
  EXPECT_FALSE(p.SaveAll());
  EXPECT_EQ(Text(), before);
  EXPECT_EQ(p.SysParam.EchoLogPort, 2222) << "the model keeps the changes";
}

TEST_F(Settings, APageSaveTheFileRefusesLeavesEveryBlockAsBefore) {
  Put("[SystemParam]\nSearchTimeout=20\n[TermInitParam]\nSSID=STORED\n");
  CParamData p = Model();
  p.LoadAll();
  // Run-time state the program holds beside the stored values.
  p.AutoParam[1].NextRunTime = 1234;
  p.ListenParam.targets.push_back(SCommTarget());
  p.ListenParam.targets.back().name = "USB(COM7)";
  const std::string before = Text();
  const std::string blocked = box.root() + "/blocked.ini";
  // A directory at the profile path makes replacing the file fail in the blocked cases.
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);

  struct Case {
    const char* name;
    bool blocked;  // the file cannot be replaced
    std::function<void(CParamData&)> apply;
  };
  // Two saves fail because the file cannot be replaced, and one fails because a value cannot be
  // written.
  const Case cases[] = {
      {"every block", true, [](CParamData& m) {
         m.SysParam.SearchTimeout = 45;
         m.TermSetParam.SSID = "TESTNET";
         m.TermSetParam.WEP_Key[0] = "ABCDE";
         m.ManualParam.targets.clear();
         m.ListenParam.targets.clear();
         m.AutoParam[1].NextRunTime = 99;
         m.AutoParam[0].Enable = 1;
       }},
      {"a reset", true, [](CParamData& m) { m.ResetTermSetParam(); }},
      {"a value the file cannot hold", false, [](CParamData& m) { m.TermSetParam.SSID = "two\nlines"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same model goes through every case, so each failure must leave it exactly as loaded for
    // the next one.
    p.SetPath(c.blocked ? blocked : ini_);
    // Cleared first, so the next check sees an errno set by the failed call itself.
    errno = 0;
    // apply changes the model, and the save is tried; on failure every block returns to its value
    // before the call, including the run-time NextRunTime and the ListenParam targets that were
    // never stored.
    EXPECT_FALSE(p.ApplyAndSaveAll(c.apply));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(p.SysParam.SearchTimeout, 20);
    EXPECT_EQ(p.TermSetParam.SSID, "STORED");
    EXPECT_EQ(p.TermSetParam.WEP_Key[0], "");
    EXPECT_EQ(p.AutoParam[0].Enable, 0);
    EXPECT_EQ(p.AutoParam[1].NextRunTime, 1234);
    ASSERT_EQ(p.ListenParam.targets.size(), 1u);
    EXPECT_EQ(p.ListenParam.targets[0].name, "USB(COM7)");
    EXPECT_EQ(Text(), before);
  }

  p.SetPath(ini_);
  // A save that works keeps apply's change, and the fields it did not touch keep their stored
  // values, e.g. SearchTimeout 20.
  EXPECT_TRUE(p.ApplyAndSaveAll([](CParamData& m) { m.TermSetParam.SSID = "TESTNET"; }));
  EXPECT_EQ(p.TermSetParam.SSID, "TESTNET");
  EXPECT_EQ(Snapshot(ini_).GetString("TermInitParam", "SSID"), "TESTNET");
  EXPECT_EQ(Snapshot(ini_).GetInt("SystemParam", "SearchTimeout", 0), 20);
}

// Key order of a section, as a fresh file gets it.
TEST_F(Settings, GoldenManualSection) {
  CParamData p = Model();
  // There is no LoadAll, so the other fields keep the values the model was built with, which the
  // golden text below shows.
  p.ManualParam.RecvDir = "/pc/";
  SCommTarget com;
  // From the golden text: ID 5, the COM kind written as CradleType 1, and port 3.
  com.head = {5, QKPORT_COM, 3, {}};
  com.name = "COM3";
  com.Select = 1;
  SCommTarget rf;
  rf.head.kind = QKPORT_RF;
  rf.head.port = 65003;
  rf.name = "192.168.0.9";
  // The RF target's address text is what goes out as TermIP1.
  rf.SetAddressText("192.168.0.9");
  p.ManualParam.targets = {com, rf};
  ASSERT_TRUE(p.SaveManualCommParam());
  // PortNum counts the targets; each target writes six keys with its index, a target without an ID
  // writes -1, and a COM target writes an empty TermIP.
  EXPECT_EQ(Text(),
            "[FileMainteParam]\nEnable=0\nRecvDir=/pc/\nHTDrv=1\nPortNum=2\nIsCompressed=0\nConfirmDelete=0\n"
            "Port0=COM3\nSelect0=1\nID0=5\nCradleType0=1\nPortNo0=3\nTermIP0=\n"
            "Port1=192.168.0.9\nSelect1=0\nID1=-1\nCradleType1=10\nPortNo1=65003\nTermIP1=192.168.0.9\n");
  // The full save keeps FileMainteParam first and adds the other sections after it in a fixed
  // order.
  ASSERT_TRUE(p.SaveAll());
  std::istringstream lines(Text());
  std::vector<std::string> sections;
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l[0] == '[') sections.push_back(l);
  EXPECT_EQ(sections, (std::vector<std::string>{"[FileMainteParam]", "[SystemParam]", "[TermInitParam]",
                                                "[TermServerParam]", "[AutoFileTransParam1]",
                                                "[AutoFileTransParam2]"}));
}

TEST_F(Settings, ResetsAndTheRunSetting) {
  CParamData p = Model();
  p.LoadAll();
  SCommTarget t;
  t.name = "COM1";
  t.head.kind = QKPORT_COM;
  t.Select = 1;
  p.ListenParam.targets = {t};
  p.ListenParam.ModemMode = 1;
  p.ListenParam.ExistSubSendDir = 1;
  p.ListenParam.AutoStartup = 1;
  p.ListenParam.RecvDir = "/x/";
  // Clears AutoStartup and returns RecvDir to the app folder; ModemMode, ExistSubSendDir and the
  // targets stay, but the targets are no longer selected.
  p.ResetListenCommParam();
  EXPECT_EQ(p.ListenParam.AutoStartup, 0);
  EXPECT_EQ(p.ListenParam.RecvDir, GetAppFolder());
  EXPECT_EQ(p.ListenParam.ModemMode, 1);
  EXPECT_EQ(p.ListenParam.ExistSubSendDir, 1);
  ASSERT_EQ(p.ListenParam.targets.size(), 1u);
  EXPECT_EQ(p.ListenParam.targets[0].Select, 0);

  p.AutoParam[1].ListenPort = 5;
  p.AutoParam[1].commands.resize(3);
  p.AutoParam[1].targets = {t};
  // Restores slot 1's default port 10001, empties its commands, deselects its targets and zeroes
  // StartTime.
  p.ResetAutoCommParam(1);
  EXPECT_EQ(p.AutoParam[1].ListenPort, 10001);
  EXPECT_TRUE(p.AutoParam[1].commands.empty());
  EXPECT_EQ(p.AutoParam[1].targets[0].Select, 0);
  EXPECT_EQ(p.AutoParam[1].StartTime, 0);

  p.TermSetParam.RecvDir = "/keep/";
  p.TermSetParam.SSID = "x";
  // Clears the terminal settings but keeps RecvDir.
  p.ResetTermSetParam();
  EXPECT_EQ(p.TermSetParam.RecvDir, "/keep/");
  EXPECT_EQ(p.TermSetParam.SSID, "");

  p.SysParam.PopupCommState = 2;
  p.SysParam.AdjustTime = 0;
  p.SysParam.SearchTimeout = 45;
  p.SysParam.CommTimeout = 15;
  p.SysParam.LogFormat = 9;
  CFileTransSetting run;
  run.targets = {t};
  run.RecvDir = "/run/";
  // Copies the five system values into the run setting and prepares its targets: each one gets the
  // run's RecvDir as recv_folder and a work folder.
  p.CopySysParamTo(run);
  EXPECT_EQ(std::make_tuple(run.PopupCommState, run.AdjustTime, run.SearchTimeout, run.CommTimeout, run.LogFormat),
            std::make_tuple(2, 0, 45, 15, 9));
  EXPECT_EQ(run.targets[0].recv_folder, "/run/") << "and the targets are prepared";
  EXPECT_FALSE(run.targets[0].work_folder.empty());
}

TEST_F(Settings, DetectedUnitsJoinEveryEmptyListOnce) {
  // One fake serial unit, which loads as a target named "COM2".
  units.fake->units[QKCOMM_UNIT_SERIAL] = {testing::Unit(1, 2)};
  CParamData p = Model();
  p.LoadAll();
  // The file has no targets, so every list, in all five blocks, must hold the detected unit
  // exactly once.
  for (const auto* list : {&p.TermSetParam.targets, &p.ManualParam.targets, &p.ListenParam.targets,
                           &p.AutoParam[0].targets, &p.AutoParam[1].targets}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "COM2");
  }
  // A second unit is detected before the same model loads again.
  units.fake->units[QKCOMM_UNIT_SERIAL] = {testing::Unit(1, 2), testing::Unit(1, 9)};
  p.LoadAll();
  EXPECT_EQ(p.ListenParam.targets.size(), 0u) << "the file holds no targets, and the list in memory was not empty";
}

}  // namespace
}  // namespace tesseldesk
