// The setting-code printing dialog against a fake window and stand-in print
// programs: opening, validation, the code-info file it hands over, failures
// and closing.
#include "tesseldesk/ui/logic/barcode_print.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/codepage.h"
#include "platform/ini_profile.h"
#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/term_records.h"
#include "tesseldesk/ui/logic/tests/term_setup_fakes.h"

namespace tesseldesk::ui {
namespace {

using qk::testing::ReadAll;
using qk::testing::WriteAll;
using testing::ScopedPrompter;

// Records whatever the controller writes into it and hands `values` back on each read. Setting
// `exchange_ok` to false makes ReadValues fail, as a control without a valid value does.
class FakePrintView : public IBarcodePrintView {
 public:
  void FillPrintDataCombo(const std::vector<std::string>& i) override { items = i; }
  void WriteValues(const BarcodePrintValues& v) override { values = v; }
  bool ReadValues(BarcodePrintValues* v) override {
    if (!exchange_ok) return false;
    *v = values;
    return true;
  }
  int SelectedPrintData() override { return values.print_data; }
  void EnableTermIpControls(bool e) override { term_ip_enabled = e; }
  void EnableAllControls(bool e) override { all_enabled = e; }
  void FocusControl(int id) override { focus = id; }
  // Latches `enabled_while_running` if the controls were enabled at any pump. A test can then tell
  // whether the controller disabled them before it ran the program and started pumping.
  void PumpMessages() override {
    ++pumps;
    enabled_while_running = enabled_while_running || all_enabled;
  }
  void EndDialog() override { ended = true; }

  std::vector<std::string> items;
  BarcodePrintValues values;
  bool exchange_ok = true;
  bool term_ip_enabled = false, all_enabled = true, enabled_while_running = false, ended = false;
  int focus = 0, pumps = 0;
};

// Points the settings file, the code-info file and the program folder into a fresh temporary
// folder. It also fixes the clock and fills the terminal parameters from which the start address
// and the wireless record are taken.
class BarcodePrint : public ::testing::Test {
 protected:
  BarcodePrint() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    env_.ini_path = dir_.path() + "/TesselDesk.ini";
    env_.code_info_path = dir_.path() + "/TesselCodeInfo.dat";
    env_.program_folder = dir_.path() + "/bin";
    env_.now = [] { return std::time_t(1797239107); };  // 2026/12/14 09:05:07 UTC
    env_.version_text = "3.2.0.15";
    qk::paths::MakeFolders(env_.program_folder);
    param_.TermIP = "192.168.0.10";
    param_.SSID = "OFFICE";
    param_.HostIP = "192.168.0.1";
  }
  ~BarcodePrint() override { ::unsetenv("TZ"); }

  // A stand-in print program: keeps its arguments and a copy of the file it
  // is given, then ends with `code`.
  void InstallPrinter(int code) {
    const std::string program = env_.program_folder + "/TesselBcdCtrl";
    // The script writes each argument followed by '|' into `args` and copies its second argument,
    // the code-info file, to `printed`. The short sleep keeps it alive while the controller waits
    // and pumps messages.
    WriteAll(program, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + dir_.path() + "/args'\ncp \"$2\" '" + dir_.path() +
                          "/printed'\nsleep 0.05\nexit " + std::to_string(code) + "\n");
    ::chmod(program.c_str(), 0755);
  }
  std::string Printed() const { return ReadAll(dir_.path() + "/printed"); }
  bool CodeFileExists() const { return ::access(env_.code_info_path.c_str(), F_OK) == 0; }
  // Writes `data` to a file in the temporary folder and returns its path, for the certificate and
  // key settings.
  std::string Cert(const std::string& name, const std::string& data) {
    WriteAll(dir_.path() + "/" + name, data);
    return dir_.path() + "/" + name;
  }

  qk::ScopedTempDir dir_{"barcode"};
  BarcodePrintEnvironment env_;
  CParamData::CTermSetParam param_;
  FakePrintView view_;
  ScopedPrompter prompter_;
};

TEST_F(BarcodePrint, OpeningShowsTheStoredChoices) {
  WriteAll(env_.code_info_path, "stale");
  qk::ini::WriteString(env_.ini_path, "BarcodePrintSetting", "ParameterType", "2");
  qk::ini::WriteString(env_.ini_path, "BarcodePrintSetting", "Comment", "棚卸し");
  // With authority 1 the list has two items, so the stored ParameterType 2 has nothing to select.
  param_.Authority = 1;
  {
    BarcodePrintController dlg(param_, view_, env_);
    dlg.OnInitDialog();
    EXPECT_FALSE(CodeFileExists()) << "a stale file is removed";
    EXPECT_EQ(dlg.TimeText(), "2026/12/14 09:05:07");
    EXPECT_EQ(view_.items, (std::vector<std::string>{"端末IP設定", "無線ネットワーク設定"}));
    EXPECT_EQ(view_.values.print_data, 0) << "no certificate item: index 2 becomes 0";
    EXPECT_EQ(view_.values.code_type, kCodeTypeQr);
    EXPECT_EQ(view_.values.term_count, 1);
    EXPECT_EQ(view_.values.comment, "棚卸し");
    EXPECT_EQ(view_.values.start_address, (IpFields{192, 168, 0, 10}));
    EXPECT_TRUE(view_.term_ip_enabled);
  }
  // Authority 3 adds a third item, so the stored index 2 stands and the terminal-address controls
  // are disabled. Selecting index 0 and calling OnPrintDataChanged enables them again.
  param_.Authority = 3;
  BarcodePrintController dlg(param_, view_, env_);
  dlg.OnInitDialog();
  EXPECT_EQ(view_.items.size(), 3u);
  EXPECT_EQ(view_.values.print_data, 2);
  EXPECT_FALSE(view_.term_ip_enabled);
  view_.values.print_data = 0;
  dlg.OnPrintDataChanged();
  EXPECT_TRUE(view_.term_ip_enabled);
}

TEST_F(BarcodePrint, Validation) {
  const std::string file = Cert("c.der", "x");
  // Each row gives the selection, start address, terminal count, authority and client certificate.
  // It also gives the message id expected (0 for none), the control expected to get focus, and
  // whether validation passes.
  struct Case {
    const char* what;
    int print_data;
    IpFields address;
    int count;
    int authority;
    std::string client;
    uint32_t message;
    int focus;
    bool passes;
  } cases[] = {
      {"253 + 3 - 1 = 255", 0, {10, 0, 0, 253}, 3, 0, "", 7097, kIdcTermCount, false},
      {"155 and 100", 0, {10, 0, 0, 155}, 100, 0, "", 0, 0, true},
      {"count 101", 0, {10, 0, 0, 1}, 101, 0, "", 7097, kIdcTermCount, false},
      {"count 0", 0, {10, 0, 0, 1}, 0, 0, "", 7097, kIdcTermCount, false},
      {"blank field", 0, {10, 0, -1, 1}, 1, 0, "", 7042, kIdcStartAddress, false},
      {"wireless", 1, kBlankIpFields, 0, 0, "", 0, 0, true},
      {"certificates, client missing", 2, kBlankIpFields, 0, 3, file + "x", 7065, 0, false},
      {"certificates, client empty", 2, kBlankIpFields, 0, 3, "", 7087, 0, false},
      {"certificates complete", 2, kBlankIpFields, 0, 3, file, 0, 0, true},
      {"certificates with WPA-PSK: nothing to check", 2, kBlankIpFields, 0, 1, "", 0, 0, true},
      {"no selection", -1, kBlankIpFields, 0, 0, "", 0, 0, false},
  };
  // All cases share one view, so focus is reset to 0 before each one; a nonzero value then shows
  // that the controller moved it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    param_.Authority = c.authority;
    // The root certificate and key always name an existing file, so the client certificate decides
    // each certificate row. A path that does not exist gives 7065 and an empty one gives 7087,
    // while authority 1 checks nothing. A selection of -1 fails with no message.
    param_.RootCertificate = param_.SecretKey = file;
    param_.ClientCertificate = c.client;
    BarcodePrintController dlg(param_, view_, env_);
    view_.values.print_data = c.print_data;
    view_.values.start_address = c.address;
    view_.values.term_count = c.count;
    view_.focus = 0;
    EXPECT_EQ(dlg.ValidatePrintInput(), c.passes);
    EXPECT_EQ(prompter_.Take(), c.message ? UiText(c.message) : "");
    EXPECT_EQ(view_.focus, c.focus);
  }
  // When ReadValues fails, validation fails without adding a message of its own.
  view_.exchange_ok = false;
  BarcodePrintController dlg(param_, view_, env_);
  EXPECT_FALSE(dlg.ValidatePrintInput());
  EXPECT_EQ(prompter_.Take(), "") << "the data exchange has said why";
}

TEST_F(BarcodePrint, TerminalAddressesAsCode128) {
  // The program's exit code comes back as MakeCodesAndRunPrinter's result; 1 is what a print that
  // goes through returns here.
  InstallPrinter(1);
  BarcodePrintController dlg(param_, view_, env_);
  dlg.OnInitDialog();
  view_.values.code_type = kCodeTypeCode128;
  view_.values.term_count = 2;
  view_.values.comment = "ﾃｽﾄ";
  dlg.OnPrint();
  EXPECT_EQ(prompter_.Take(), "");
  // The program is started with -BCDPRINT followed by the code-info file path.
  EXPECT_EQ(ReadAll(dir_.path() + "/args"), "-BCDPRINT|" + env_.code_info_path + "|");
  EXPECT_GT(view_.pumps, 0);
  EXPECT_FALSE(view_.enabled_while_running) << "controls stay disabled while the program runs";
  EXPECT_TRUE(view_.all_enabled);

  const std::string s = Printed();
  // The header is 428 bytes: a 20-byte start, a 130-byte title, 130 blank bytes, 42 for the time,
  // 22 for the version text and 84 for the comment bytes. 20 + 130 + 130 + 42 + 22 + 84 = 428.
  ASSERT_GE(s.size(), 428u);
  const std::string title = *qk::cp::Utf8ToCp932("設定用バーコード(端末IP設定)");
  std::string header = std::string("BCDCTRLR06\0\0\0\0\0\0\0\0\x0A\0", 20) + title + std::string(130 - title.size(), '\0') +
                       std::string(130, '\0') + "2026/12/14 09:05:07" + std::string(42 - 19, '\0') + "3.2.0.15" +
                       std::string(22 - 8, '\0') + "\xC3\xBD\xC4" + std::string(84 - 3, '\0');
  EXPECT_EQ(s.substr(0, 428), header);

  // An address record encodes to 16-30 bytes: two pieces per terminal.
  std::size_t at = 428;
  // With term_count 2, one address record per terminal is built, counting up from 192.168.0.10.
  for (int i = 0; i < 2; ++i) {
    TermConfigRecord r;
    r.term_ip = {192, 168, 0, uint8_t(10 + i)};
    // The test encodes the record with the same functions under test and cuts the result into
    // 15-byte pieces. substr clips the second piece to whatever remains.
    const TermConfigBytes bytes = EncodeTermConfigRecord(r);
    const std::string encoded = *EncodeSettingRecord(bytes.data(), bytes.size());
    ASSERT_GT(encoded.size(), 15u);
    ASSERT_LE(encoded.size(), 30u);
    // The last octet is zero-padded to three digits: 10 gives "0" + "10" = "010", and the 0 in
    // 192.168.0.x is written "000".
    const std::string address = "IPアドレス    192.168.000.0" + std::to_string(10 + i);
    for (int piece = 1; piece <= 2; ++piece) {
      const std::string record_title = *qk::cp::Utf8ToCp932(address + " No." + std::to_string(piece));
      ASSERT_EQ(s.substr(at, record_title.size() + 1), record_title + '\0');
      // Each piece's data is "0", the piece number and "0203", followed by the Code128-escaped
      // piece; piece 1 starts "010203".
      const std::string data = "0" + std::to_string(piece) + "0203" + *EscapeCode128(encoded.substr((piece - 1) * 15, 15));
      const uint16_t n = static_cast<uint16_t>(data.size());
      // After the 130-byte title come four zero bytes and then the data length twice, each time as
      // a low byte followed by a zero byte. The next record starts 138 + n bytes on.
      EXPECT_EQ(s.substr(at + 130, 8), std::string("\0\0\0\0", 4) + char(n) + '\0' + char(n) + '\0');
      EXPECT_EQ(s.substr(at + 138, n), data);
      at += 138 + n;
    }
  }
  // The file ends with a 138-byte block: 134 zero bytes, then 00 00 FF FF.
  EXPECT_EQ(s.substr(at), std::string(134, '\0') + std::string("\0\0\xFF\xFF", 4));
  EXPECT_TRUE(CodeFileExists()) << "kept until the dialog closes";
}

TEST_F(BarcodePrint, WirelessAndCertificatesAsQrCodes) {
  InstallPrinter(1);
  param_.Authority = 3;
  param_.RootCertificate = Cert("root.der", "ROOT");
  param_.ClientCertificate = Cert("client.der", std::string(2560, '0'));
  param_.SecretKey = Cert("key.txt", "KEY");
  BarcodePrintController dlg(param_, view_, env_);
  dlg.OnInitDialog();
  view_.values.code_type = kCodeTypeQr;

  view_.values.print_data = kPrintWireless;
  EXPECT_EQ(dlg.MakeCodesAndRunPrinter(kPrintPreviewOption), 1);
  std::string s = Printed();
  auto common = BuildTermCommonBytes(param_);
  const std::string wireless = *EncodeSettingRecord(common->data(), common->size());
  // Offset 18 holds 0x0C here, where the terminal-address file had 0x0A.
  EXPECT_EQ(s.substr(18, 2), std::string("\x0C\0", 2));
  EXPECT_EQ(s.substr(428, 134), std::string(134, '\0')) << "no record title";
  EXPECT_EQ(s.substr(428 + 138, wireless.size()), wireless);
  // There is exactly one record, with an empty title and the wireless data at offset 138, followed
  // by the 138-byte end block.
  EXPECT_EQ(s.size(), 428 + 138 + wireless.size() + 138);

  view_.values.print_data = kPrintCertificates;
  EXPECT_EQ(dlg.MakeCodesAndRunPrinter(kPrintOption), 1);
  s = Printed();
  std::size_t at = 428;
  // The three records appear in the order root, client, key, with types 4, 5 and 6 and these
  // names. A client certificate of 2560 bytes is accepted; the failure test shows that 2561 is
  // refused.
  struct Expected {
    const char* title;
    int type;
    const char* name;
    std::string data;
  } expected[] = {{"ルート証明書", 4, "_root_certificate", "ROOT"},
                  {"クライアント証明書", 5, "_client_certificate", std::string(2560, '0')},
                  {"秘密鍵", 6, "_private_key", "KEY"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.title);
    auto bytes = EncodeCertFileRecord(CertFileRecord{e.type, e.name, e.data});
    const std::string encoded = *EncodeSettingRecord(bytes->data(), bytes->size());
    const std::string title = *qk::cp::Utf8ToCp932(e.title);
    EXPECT_EQ(s.substr(at, title.size() + 1), title + '\0');
    EXPECT_EQ(s.substr(at + 138, encoded.size()), encoded);
    at += 138 + encoded.size();
  }
  EXPECT_EQ(s.size(), at + 138);
  EXPECT_EQ(prompter_.Take(), "");
}

TEST_F(BarcodePrint, FailuresAndTheirMessages) {
  BarcodePrintController dlg(param_, view_, env_);
  dlg.OnInitDialog();

  // A comment of 81 bytes: message, nothing written, nothing run.
  InstallPrinter(1);
  // 40 ASCII bytes plus 20 kanji at two bytes each in CP932 gives 80 bytes; the trailing 'a' makes
  // 81, one over the limit.
  view_.values.comment = std::string(40, 'a') + "漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字a";
  dlg.OnPreview();
  EXPECT_EQ(prompter_.Take(), UiText(7096));
  EXPECT_FALSE(CodeFileExists());
  EXPECT_EQ(Printed(), "");
  view_.values.comment = std::string(40, 'a') + "漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字";  // 80 bytes
  dlg.OnPreview();
  EXPECT_EQ(prompter_.Take(), "");
  EXPECT_NE(Printed(), "");

  // A program ending with another code: no message.
  InstallPrinter(0);
  // An exit code other than 1 gives a result of 0 and shows no message.
  EXPECT_EQ(dlg.MakeCodesAndRunPrinter(kPrintOption), 0);
  EXPECT_EQ(prompter_.Take(), "");
  // No program: 61254.
  ::unlink((env_.program_folder + "/TesselBcdCtrl").c_str());
  EXPECT_EQ(dlg.MakeCodesAndRunPrinter(kPrintOption), 0);
  EXPECT_EQ(prompter_.Take(), UiText(61254));

  // A root certificate of 2561 or of 0 bytes: 61255 after the header, the
  // program not started.
  InstallPrinter(1);
  ::unlink((dir_.path() + "/printed").c_str());
  // Authority 2 with the certificate item selected makes the root certificate the first record
  // written.
  param_.Authority = 2;
  view_.values.print_data = kPrintCertificates;
  // Both sizes fail after the header is written, so the code-info file is exactly 428 bytes and
  // the program never runs.
  for (std::size_t size : {std::size_t(2561), std::size_t(0)}) {
    param_.RootCertificate = Cert("root.der", std::string(size, 'r'));
    EXPECT_EQ(dlg.MakeCodesAndRunPrinter(kPrintOption), 0);
    EXPECT_EQ(prompter_.Take(), UiText(61255));
    EXPECT_EQ(ReadAll(env_.code_info_path).size(), 428u);
    EXPECT_EQ(Printed(), "");
  }
  // Settings the wireless record cannot carry: 61255.
  param_.HostIP = "nowhere";
  // A HostIP that is not an address cannot be encoded into the wireless record.
  view_.values.print_data = kPrintWireless;
  EXPECT_EQ(dlg.MakeCodesAndRunPrinter(kPrintOption), 0);
  EXPECT_EQ(prompter_.Take(), UiText(61255));
}

TEST_F(BarcodePrint, ClosingStoresTheChoicesAndRemovesTheFile) {
  InstallPrinter(1);
  {
    BarcodePrintController dlg(param_, view_, env_);
    dlg.OnInitDialog();
    dlg.OnPreview();
    ASSERT_TRUE(CodeFileExists());
    // With ReadValues failing, OnClose neither ends the dialog nor removes the file.
    view_.exchange_ok = false;
    dlg.OnClose();
    EXPECT_FALSE(view_.ended) << "a control without a valid value keeps the dialog open";
    EXPECT_TRUE(CodeFileExists());
    view_.exchange_ok = true;
    view_.values.code_type = kCodeTypeCode128;
    view_.values.print_data = kPrintWireless;
    view_.values.comment = "二階 倉庫";
    view_.values.term_count = 12;
    dlg.OnClose();
    EXPECT_TRUE(view_.ended);
    EXPECT_FALSE(CodeFileExists());
  }
  const BarcodePrintSettings s = LoadBarcodePrintSettings(env_.ini_path);
  // The stored settings carry Code128 as code type 0 and the wireless choice as parameter type 1.
  EXPECT_EQ(s.code_type, 0);
  EXPECT_EQ(s.parameter_type, 1);
  EXPECT_EQ(s.comment, "二階 倉庫");
  EXPECT_EQ(s.term_count, 12);

  // A dialog that ends any other way leaves no file behind either.
  {
    // Destroying the controller without calling OnClose also removes the file.
    BarcodePrintController dlg(param_, view_, env_);
    dlg.OnInitDialog();
    dlg.OnPreview();
    ASSERT_TRUE(CodeFileExists());
  }
  EXPECT_FALSE(CodeFileExists());
}

}  // namespace
}  // namespace tesseldesk::ui
