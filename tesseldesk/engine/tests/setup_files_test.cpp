// The setup files: which files each authentication and SendTermIP give,
// the file list's bytes, that every ".cfg" decodes to its record, the
// failures with their messages, and the settings-file entry point.
#include "tesseldesk/engine/setup_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/term_records.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/setting_decoder.h"

namespace tesseldesk {
namespace {

using qk::testing::ListDir;
using qk::testing::ReadAll;
using qk::testing::WriteAll;
using Param = CParamData::CTermSetParam;

// Fixture for the setup-file writer: a sandbox root with three certificate files under certs/, and
// a Param `p` whose SendDir is the send folder. Tests change `p` or the files, then call Write.
class SetupFiles : public ::testing::Test {
 public:
  // Reset runs once here. The failures test calls it again for each case, because cases overwrite
  // key.txt or root.der and change `p`.
  SetupFiles() { Reset(); }
  // The settings and source files every test starts from; no send folder.
  void Reset() {
    // send_ ends in '/', so file names are added straight onto it (send_ + name).
    send_ = box.root() + "/send/";
    // Removes the folder an earlier case left, so ListDir sees only what the next Write makes.
    qk::RemoveTree(send_);
    qk::paths::MakeFolders(box.root() + "/certs");
    // The contents include the bytes 0x01 0x02, a '~' and CR LF. EachCfgDecodesToItsRecord expects
    // them unchanged in the decoded records.
    WriteAll(Cert("root.der"), "ROOT-CERT\x01\x02");
    WriteAll(Cert("client.der"), "CLIENT~CERT");
    WriteAll(Cert("key.txt"), "-----KEY-----\r\n");
    p = Param();
    p.SendDir = send_;
    p.SSID = "OFFICE";
    p.HostIP = "192.168.1.10";
    p.TermIP = "192.168.1.101";
    p.RootCertificate = Cert("root.der");
    p.ClientCertificate = Cert("client.der");
    p.SecretKey = Cert("key.txt");
    CFileCmd a;
    a.code = kCmdSend;
    a.RemoteFileName = "1:\\MASTER.DAT";
    // The first test's expected file list gives this name's non-ASCII part as other bytes than the
    // ones written here. The writer's list line is therefore not a byte copy of LocalFileName.
    a.LocalFileName = box.root() + "/マスタ.dat";
    // Copies `a` so `b` keeps code kCmdSend; only the two names differ.
    CFileCmd b = a;
    b.RemoteFileName = "2:\\APP.XHO";
    b.LocalFileName = "/srv/app.xho";
    p.commands = {a, b};
  }
  std::string Cert(const std::string& name) const { return box.root() + "/certs/" + name; }
  // Builds a new writer from the current `p` on each call, so changes made after Reset count.
  // `failure` may be null.
  bool Write(SetupFileFailure* failure = nullptr) { return CSetupFileWriter(p).Write(failure); }
  // The record a ".cfg" file decodes to.
  std::string Decoded(const std::string& name) const {
    auto d = testing::DecodeSettingData(ReadAll(send_ + name));
    // A file that does not decode gives a marker string instead of an empty optional, so EXPECT_EQ
    // prints the mismatch.
    return d ? std::string(d->begin(), d->end()) : "<not decodable>";
  }

  testing::EngineSandbox box;
  std::string send_;
  Param p;
};

TEST_F(SetupFiles, FileSetAndListByAuthorityAndSendTermIP) {
  // The list's tail: one line per command, in p.commands order, as terminal name, '<', PC name, CR
  // LF. It follows the five head lines.
  const std::string commands = "1:\\MASTER.DAT<" + box.root() + "/\x83\x7D\x83\x58\x83\x5E.dat\r\n" +
                               "2:\\APP.XHO</srv/app.xho\r\n";
  struct Case {
    int authority, send_term_ip;
    const char* head;  // lines 1-5
  } cases[] = {
      {0, 0, "__termcommon__.cfg\r\n\r\n\r\n\r\n\r\n"},
      {1, 0, "__termcommon__.cfg\r\n\r\n\r\n\r\n\r\n"},
      {1, 1, "__termcommon__.cfg\r\n__termconfig__.cfg\r\n\r\n\r\n\r\n"},
      {2, 0, "__termcommon__.cfg\r\n\r\n\r\n_root_certificate.cfg\r\n\r\n"},
      {3, 1,
       "__termcommon__.cfg\r\n__termconfig__.cfg\r\n_client_certificate.cfg\r\n_root_certificate.cfg\r\n"
       "_private_key.cfg\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "authority " << c.authority << " SendTermIP " << c.send_term_ip);
    p.Authority = c.authority;
    p.SendTermIP = c.send_term_ip;
    SetupFileFailure failure;
    ASSERT_TRUE(Write(&failure)) << failure.message_id;
    EXPECT_EQ(ReadAll(send_ + "__filelist__.txt"), c.head + commands);
    // Exactly the files the list names (files of an earlier case are gone).
    std::vector<std::string> expected = {"__filelist__.txt"};
    // FileSet gives the same slots as the head, empty ones included. Reset is not called between
    // cases, so matching this set proves Write removed the previous case's extra files.
    for (const std::string& name : CSetupFileWriter(p).FileSet())
      if (!name.empty()) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(send_), expected);
  }
}

TEST_F(SetupFiles, EachCfgDecodesToItsRecord) {
  p.Authority = 3;
  p.SendTermIP = 1;
  ASSERT_TRUE(Write());
  auto common = BuildTermCommonBytes(p);
  ASSERT_TRUE(common.has_value());
  EXPECT_EQ(Decoded("__termcommon__.cfg"), std::string(common->begin(), common->end()));
  // The last four bytes are TermIP's octets in order: 0xC0 0xA8 0x01 0x65 are 192, 168, 1, 101.
  EXPECT_EQ(Decoded("__termconfig__.cfg"), std::string("\x03\0\0\0\0\0\0\0\0\0\0\0\xC0\xA8\x01\x65", 16));
  // Record layout: type byte, three zeros, name padded with zeros to 36 bytes, size byte, three
  // zeros, data. Example: "_root_certificate.der" is 21 bytes, so 15 zeros follow it, and the
  // 11-byte root data gives a size byte of 11.
  auto cert = [](int type, const std::string& name, const std::string& data) {
    return std::string(1, char(type)) + std::string(3, '\0') + name + std::string(36 - name.size(), '\0') +
           std::string(1, char(data.size())) + std::string(3, '\0') + data;
  };
  EXPECT_EQ(Decoded("_root_certificate.cfg"), cert(4, "_root_certificate.der", "ROOT-CERT\x01\x02"));
  EXPECT_EQ(Decoded("_client_certificate.cfg"), cert(5, "_client_certificate.der", "CLIENT~CERT"));
  EXPECT_EQ(Decoded("_private_key.cfg"), cert(6, "_private_key.txt", "-----KEY-----\r\n"));
  struct stat st {};
  ASSERT_EQ(::stat((send_ + "_private_key.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(send_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the send folder was made private";
}

TEST_F(SetupFiles, FailuresGiveTheirMessageAndKeepWhatWasWritten) {
  std::mt19937 gen(7);
  // Seeded, so each run gets the same 4000 bytes. As the case's name says, they encode to more
  // than 2953 bytes, which gives message 7078.
  std::string noise(4000, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  struct Case {
    const char* what;
    std::function<void(SetupFiles&)> set;
    uint32_t message;
    // Files are written in the order common, config, client, root, key, then the list. A failure
    // leaves the ones before it. Example: a missing client certificate leaves the first two, and a
    // bad host address leaves none.
    std::vector<std::string> written;  // files in the send folder afterwards
  } cases[] = {
      {"client certificate missing", [](SetupFiles& t) { t.p.ClientCertificate = t.Cert("none.der"); }, 7072,
       {"__termcommon__.cfg", "__termconfig__.cfg"}},
      {"root certificate names a folder", [](SetupFiles& t) { t.p.RootCertificate = t.box.root() + "/certs"; }, 7076,
       {"__termcommon__.cfg", "__termconfig__.cfg", "_client_certificate.cfg"}},
      {"private key of 8193 bytes: never cut, compress message",
       [](SetupFiles& t) { WriteAll(t.Cert("key.txt"), std::string(8193, 'k')); }, 7082,
       {"__termcommon__.cfg", "__termconfig__.cfg", "_client_certificate.cfg", "_root_certificate.cfg"}},
      {"root certificate that encodes above 2953 bytes",
       [&noise](SetupFiles& t) { WriteAll(t.Cert("root.der"), noise); }, 7078,
       {"__termcommon__.cfg", "__termconfig__.cfg", "_client_certificate.cfg"}},
      {"terminal address that does not parse", [](SetupFiles& t) { t.p.TermIP = "192.168.1"; }, 7070,
       {"__termcommon__.cfg"}},
      {"host address that does not parse", [](SetupFiles& t) { t.p.HostIP = "host"; }, 7068, {}},
      {"SSID longer than its field", [](SetupFiles& t) { t.p.SSID.assign(70, 'S'); }, 7068, {}},
      {"a line break in a PC file name", [](SetupFiles& t) { t.p.commands[1].LocalFileName = "/a\r\n1:X<"; }, 7067,
       {"__termcommon__.cfg", "__termconfig__.cfg", "_client_certificate.cfg", "_root_certificate.cfg",
        "_private_key.cfg"}},
      {"'<' in a terminal file name", [](SetupFiles& t) { t.p.commands[0].RemoteFileName = "1:A<B"; }, 7067,
       {"__termcommon__.cfg", "__termconfig__.cfg", "_client_certificate.cfg", "_root_certificate.cfg",
        "_private_key.cfg"}},
      {"a folder where the common file goes",
       [](SetupFiles& t) { qk::paths::MakeFolders(t.send_ + "__termcommon__.cfg"); }, 7069,
       {"__termcommon__.cfg"}},
      {"empty send folder: never the root", [](SetupFiles& t) { t.p.SendDir.clear(); }, 7098, {}},
      {"send folder is a file", [](SetupFiles& t) {
         t.p.SendDir = t.box.root() + "/plain";
         WriteAll(t.p.SendDir, "x");
       }, 7098, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh send folder, fresh certificates and a fresh `p`, with every
    // file enabled by Authority 3 and SendTermIP 1.
    Reset();
    p.Authority = 3;
    p.SendTermIP = 1;
    c.set(*this);
    SetupFileFailure failure;
    EXPECT_FALSE(Write(&failure));
    EXPECT_EQ(failure.message_id, c.message);
    std::vector<std::string> written = c.written;
    std::sort(written.begin(), written.end());
    EXPECT_EQ(ListDir(send_), written);
  }
}

TEST_F(SetupFiles, ExistingFilesAreReplacedWhole) {
  qk::paths::MakeFolders(send_);
  // An old list longer than the new one must not leave its tail behind. keep.txt is not in FileSet
  // and must survive.
  WriteAll(send_ + "__filelist__.txt", std::string(5000, 'x'));
  WriteAll(send_ + "keep.txt", "not ours");
  p.commands.clear();
  ASSERT_TRUE(Write());
  // No commands: the list ends after the five head lines.
  EXPECT_EQ(ReadAll(send_ + "__filelist__.txt"), "__termcommon__.cfg\r\n__termconfig__.cfg\r\n\r\n\r\n\r\n");
  EXPECT_EQ(ReadAll(send_ + "keep.txt"), "not ours");
}

TEST_F(SetupFiles, MadeFromASettingsFile) {
  ::setenv("QK_COMMON_APPDATA", (box.root() + "/common").c_str(), 1);
  const std::string ini = box.root() + "/setup.ini";
  {
    // Own scope, so `saved` is gone before the ini is read back and used.
    CParamData saved(ini);
    saved.TermSetParam = p;
    saved.TermSetParam.SendTermIP = 0;
    saved.TermSetParam.Authority = 0;
    saved.TermSetParam.WEP_KeySize[0] = 5;
    saved.TermSetParam.WEP_Key[0] = "abcde";  // stored protected
    ASSERT_TRUE(saved.SaveTermSetParam());
  }
  // The key's plain text must not appear anywhere in the ini.
  EXPECT_EQ(ReadAll(ini).find("abcde"), std::string::npos);
  EXPECT_EQ(MakeSetupFilesFromIni(ini.c_str()), 1);
  // With Authority 0 and SendTermIP 0, only the list and the common file are written.
  EXPECT_EQ(ListDir(send_), (std::vector<std::string>{"__filelist__.txt", "__termcommon__.cfg"}));
  // The key followed by a zero byte inside the decoded common record.
  EXPECT_NE(Decoded("__termcommon__.cfg").find(std::string("abcde\0", 6)), std::string::npos)
      << "the key is opened, not written in its protected form";

  // A null, empty, missing or folder path each return 0.
  EXPECT_EQ(MakeSetupFilesFromIni(nullptr), 0);
  EXPECT_EQ(MakeSetupFilesFromIni(""), 0);
  EXPECT_EQ(MakeSetupFilesFromIni((box.root() + "/missing.ini").c_str()), 0);
  EXPECT_EQ(MakeSetupFilesFromIni(box.root().c_str()), 0) << "a folder";
  // A saved HostIP that does not parse makes the whole call return 0.
  qk::ini::WriteString(ini, "TermInitParam", "HostIP", "not an address");
  EXPECT_EQ(MakeSetupFilesFromIni(ini.c_str()), 0);
  ::unsetenv("QK_COMMON_APPDATA");
}

}  // namespace
}  // namespace tesseldesk
