/*
 * Tests the XML exchange file for terminal records. CreateTermManageFile writes each record as one
 * TerminalProperty element in Shift_JIS. ReadTermManageFile parses such a file, checks each
 * property, appends the kept records to the caller's list and counts the rejected ones. The
 * TermFile fixture's Read puts a properties string inside the XML header and root element and
 * reads it, and Property builds one fully valid element with per-item overrides, so each reader
 * rule is tested alone. The other tests pin the exact bytes written, round trips, failures and
 * entity handling.
 */
#include "raptlib/term_manage_file.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "raptlib/tests/rapt_test_util.h"

namespace {

using rapttest::Ip;
using rapttest::ReadAll;
using rapttest::WriteAll;

// Version bytes 1 and 5, written as "1.05".
const unsigned char kV105[2] = {1, 5};

class TermFile : public qktest::FolderTest {
 protected:
  TermFile() : FolderTest("raptxml") {}

  // Reads a file of the given properties; the records and the skipped count.
  std::vector<CRaptInfo> Read(const std::string& properties, int* skipped) {
    // The header ends in CR LF, unlike the writer's LF, so the reader is shown to accept both.
    WriteAll(P("in.xml"), "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\r\n<TerminalManagement>" +
                              properties + "</TerminalManagement>\r\n");
    std::vector<CRaptInfo> list;
    // The read itself returns 0 even when a property is rejected; rejections show only in skipped.
    EXPECT_EQ(ReadTermManageFile(P("in.xml"), &list, skipped), 0);
    return list;
  }
};

// A record with every item present, and one with every optional item absent.
std::vector<CRaptInfo> GoldenRecords() {
  // A DHCP record whose nickname is double-byte text and whose MAC ends in 0xAB.
  CRaptInfo a = rapttest::DhcpRecord("\x92\x5B\x96\x96\x82\x50", 0xAB);  // "端末１" in CP932
  SRaptBaseInfo& b = a.GetBaseInfo();
  b.ip = Ip(172, 16, 5, 9);
  // Holds &, < and > so that the writer's escaping shows.
  std::strcpy(b.comment, "A&B <1>");
  b.priority = 3;
  b.state = 4;
  b.curApp = CAPPInfo("Old.xho", AppTypeXho, "Menu", kV105, 1);
  // Minor 110 is written as "2.10", its value modulo 100.
  const unsigned char v[2] = {2, 110};
  b.newApp = CAPPInfo("New.xho", AppTypeXho, "Menu", v, 1);
  // Written to the second as 2024-02-29T23:05:59; the third field and the 999 milliseconds do not
  // appear.
  b.timeUpdate = SRaptTime{2024, 2, 4, 29, 23, 5, 59, 999};
  b.monitorState = 4;
  std::strcpy(b.systemVer, "V2.10");
  SRaptHostInfo& h = a.GetHostInfo();
  h.hostIP = Ip(172, 16, 5, 9);
  h.hostSubnet = Ip(255, 255, 0, 0);
  h.hostGateway = Ip(172, 16, 0, 1);
  std::strcpy(h.ESSID, "corp$net");
  // This is above the signed 32-bit range, so it is written as 4000000000 - 4294967296 =
  // -294967296.
  h.serialNo = 4000000000u;
  const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xAB};
  std::memcpy(h.MACAddress, mac, 6);
  // Authority 6 and encrypt 3.
  a.GetSecurityInfo() = SRaptSecurityInfo{6, 3, 0, 0, {0, 0}};
  a.GetAdvanceInfo() = SRaptAdvanceInfo{
      49152, 50000, 60000, 65535, 9, 10, Ip(8, 8, 8, 8), Ip(8, 8, 4, 4), 0, 0, 0, 0, 0, 0, 0, 0, 0};

  CRaptInfo z = rapttest::FixedRecord(Ip(10, 0, 0, 1), 0);
  std::strcpy(z.GetBaseInfo().comment, "");
  z.GetBaseInfo().state = 15;
  SRaptHostInfo& zh = z.GetHostInfo();
  zh.TMModel = 150;
  zh.noHostIP = zh.noHostSubnet = zh.noHostGateway = zh.noESSID = zh.noSerialNo = 1;
  z.GetSecurityInfo().noAuthority = z.GetSecurityInfo().noEncrypt = 1;
  SRaptAdvanceInfo& za = z.GetAdvanceInfo();
  za.noDataTransPort = za.noBroadcastPort = za.noSystemPort = za.noFileTransPort = 1;
  za.noRetryCount = za.noRetryInterval = za.noDnsIP = 1;
  // Any nonzero value marks the secondary DNS absent; it reads back as 1.
  za.noDnsIPSecondary = 7;
  return {a, z};
}

// The writer's exact bytes: LF line ends, tab indentation, items in one fixed order, escaped text,
// and times as year-month-dayThour:minute:second. Items whose no-flags are set are left out
// entirely, as the second record shows. Empty applications and a zero time still appear, as empty
// elements and "0000-00-00T00:00:00".
TEST_F(TermFile, GoldenBytes) {
  std::vector<CRaptInfo> records = GoldenRecords();
  ASSERT_EQ(CreateTermManageFile(P("out.xml"), records.data(), int(records.size())), 0);
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n"
      "<TerminalManagement>\n"
      "\t<TerminalProperty>\n"
      "\t\t<IP>172.16.5.9</IP>\n"
      "\t\t<nickname>\x92\x5B\x96\x96\x82\x50</nickname>\n"
      "\t\t<comment>A&amp;B &lt;1&gt;</comment>\n"
      "\t\t<priority>3</priority>\n"
      "\t\t<status>4</status>\n"
      "\t\t<presentSCBInfo>\n"
      "\t\t\t<filename>Old.xho</filename>\n"
      "\t\t\t<title>Menu</title>\n"
      "\t\t\t<version>1.05</version>\n"
      "\t\t</presentSCBInfo>\n"
      "\t\t<newSCBInfo>\n"
      "\t\t\t<filename>New.xho</filename>\n"
      "\t\t\t<title>Menu</title>\n"
      "\t\t\t<version>2.10</version>\n"
      "\t\t</newSCBInfo>\n"
      "\t\t<updateTime>2024-02-29T23:05:59</updateTime>\n"
      "\t\t<monitorState>4</monitorState>\n"
      "\t\t<useDHCP>1</useDHCP>\n"
      "\t\t<systemVersion>V2.10</systemVersion>\n"
      "\t\t<hostIP>172.16.5.9</hostIP>\n"
      "\t\t<hostSubnet>255.255.0.0</hostSubnet>\n"
      "\t\t<hostGateway>172.16.0.1</hostGateway>\n"
      "\t\t<TMModel>22</TMModel>\n"
      "\t\t<ESSID>corp$net</ESSID>\n"
      "\t\t<serialNo>-294967296</serialNo>\n"
      "\t\t<MACAddress>00-1a-2b-c3-d4-ab</MACAddress>\n"
      "\t\t<authority>6</authority>\n"
      "\t\t<encrypt>3</encrypt>\n"
      "\t\t<dataTransPort>49152</dataTransPort>\n"
      "\t\t<broadcastPort>50000</broadcastPort>\n"
      "\t\t<systemPort>60000</systemPort>\n"
      "\t\t<fileTransPort>65535</fileTransPort>\n"
      "\t\t<retryCount>9</retryCount>\n"
      "\t\t<retryInterval>10</retryInterval>\n"
      "\t\t<dnsIP>8.8.8.8</dnsIP>\n"
      "\t\t<dnsIPSecondary>8.8.4.4</dnsIPSecondary>\n"
      "\t</TerminalProperty>\n"
      "\t<TerminalProperty>\n"
      "\t\t<IP>10.0.0.1</IP>\n"
      "\t\t<nickname></nickname>\n"
      "\t\t<comment></comment>\n"
      "\t\t<priority>0</priority>\n"
      "\t\t<status>15</status>\n"
      "\t\t<presentSCBInfo>\n"
      "\t\t\t<filename></filename>\n"
      "\t\t\t<title></title>\n"
      "\t\t\t<version></version>\n"
      "\t\t</presentSCBInfo>\n"
      "\t\t<newSCBInfo>\n"
      "\t\t\t<filename></filename>\n"
      "\t\t\t<title></title>\n"
      "\t\t\t<version></version>\n"
      "\t\t</newSCBInfo>\n"
      "\t\t<updateTime>0000-00-00T00:00:00</updateTime>\n"
      "\t\t<monitorState>0</monitorState>\n"
      "\t\t<useDHCP>0</useDHCP>\n"
      "\t\t<systemVersion></systemVersion>\n"
      "\t\t<TMModel>150</TMModel>\n"
      "\t\t<MACAddress>00-00-00-00-00-01</MACAddress>\n"
      "\t</TerminalProperty>\n"
      "</TerminalManagement>\n";
  EXPECT_EQ(ReadAll(P("out.xml")), expected);

  // An empty list: the root with its final line feed.
  ASSERT_EQ(CreateTermManageFile(P("empty.xml"), nullptr, 0), 0);
  EXPECT_EQ(ReadAll(P("empty.xml")),
            "<?xml version=\"1.0\" "
            "encoding=\"Shift_JIS\"?>\n<TerminalManagement>\n</TerminalManagement>\n");
}

// Writes the golden records and reads them back. Everything written returns except the
// milliseconds, the fixed-address record's nickname and the part of the minor above 99.
TEST_F(TermFile, WrittenAndReadBack) {
  std::vector<CRaptInfo> records = GoldenRecords();
  // Day 31 of month 12 with a zero third field, to show the date reads back as written.
  records[1].GetBaseInfo().timeUpdate = SRaptTime{2023, 12, 0, 31, 1, 2, 3, 0};
  std::strcpy(records[1].GetBaseInfo().nickname, "dropped");
  ASSERT_EQ(CreateTermManageFile(P("rt.xml"), records.data(), int(records.size())), 0);
  std::vector<CRaptInfo> back;
  int skipped = -1;
  ASSERT_EQ(ReadTermManageFile(P("rt.xml"), &back, &skipped), 0);
  EXPECT_EQ(skipped, 0);
  ASSERT_EQ(back.size(), 2u);

  const CRaptInfo& a = back[0];
  EXPECT_STREQ(a.GetNickname(), "\x92\x5B\x96\x96\x82\x50");  // CP932 both ways
  EXPECT_EQ(a.GetIp(), Ip(172, 16, 5, 9));
  EXPECT_STREQ(a.GetTitle(), "A&B <1>");
  EXPECT_EQ(a.GetPriority(), 3);
  EXPECT_EQ(a.GetState(), 4);
  EXPECT_EQ(a.GetMonitorState(), 4);
  EXPECT_EQ(a.GetUseDHCP(), 1);
  EXPECT_STREQ(a.GetSystemVer(), "V2.10");
  const SRaptTime& t = a.GetTimeUpdate();
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.milliseconds, 0);  // to the second
  CAPPInfo app;
  a.GetNewInfo(&app);
  EXPECT_STREQ(app.GetFilename(), "New.xho");
  EXPECT_EQ(app.GetType(), AppTypeXho);
  EXPECT_EQ(app.GetModel(), ModelUnknown);
  EXPECT_EQ(app.GetMinor(), 10);  // 110 comes back modulo 100
  const CRaptInfo& src = records[0];
  // The host, security and advanced blocks come back byte for byte.
  EXPECT_EQ(std::memcmp(&a.GetHostInfo(), &src.GetHostInfo(), sizeof(SRaptHostInfo)), 0);
  EXPECT_EQ(std::memcmp(&a.GetSecurityInfo(), &src.GetSecurityInfo(), sizeof(SRaptSecurityInfo)),
            0);
  EXPECT_EQ(std::memcmp(&a.GetAdvanceInfo(), &src.GetAdvanceInfo(), sizeof(SRaptAdvanceInfo)), 0);

  const CRaptInfo& z = back[1];
  EXPECT_STREQ(z.GetNickname(), "");  // a fixed address keeps no nickname
  EXPECT_EQ(z.GetState(), 15);
  EXPECT_EQ(z.GetTimeUpdate().year, 2023);
  EXPECT_EQ(z.GetTimeUpdate().day, 31);
  z.GetCurInfo(&app);
  EXPECT_TRUE(app.IsInvalid());
  EXPECT_EQ(z.GetHostInfo().noHostIP, 1);
  // The 7 written as absent reads back as 1.
  EXPECT_EQ(z.GetAdvanceInfo().noDnsIPSecondary, 1u);

  // The exported form appends to a list the caller already holds.
  mylist<CRaptInfo> list;
  list.Add(CRaptInfo());
  // The records are appended after the one already in the list, so the count goes from 1 to 3.
  ASSERT_EQ(ReadTermManageFile(P("rt.xml").c_str(), &list, &skipped), 0);
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(list.data[2].GetIp(), Ip(10, 0, 0, 1));
  mylist<CRaptInfo> out;
  out.Add(records[0]);
  // The mylist overload writes the list's records the same way.
  ASSERT_EQ(CreateTermManageFile(P("one.xml").c_str(), out), 0);
  // Both lists own their blocks and are released with Free.
  list.Free();
  out.Free();
}

// One property: every item present and valid, then `changes` applied
// (nullopt removes the element).
std::string Property(const std::map<std::string, std::optional<std::string>>& changes) {
  // Every item with a valid value, in the order the writer uses. `changes` replaces a value, or
  // drops the element when it holds nullopt, while the order stays that of this list.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"IP", "10.0.0.1"},
      {"nickname", ""},
      {"comment", "c"},
      {"priority", "1"},
      {"status", "0"},
      {"presentSCBInfo", "<filename>cur.sb3</filename><title>T</title><version>1.0</version>"},
      {"newSCBInfo", "<filename>new.sb3</filename><title>T</title><version>1.1</version>"},
      {"updateTime", "2024-03-04T05:06:07"},
      {"monitorState", "0"},
      {"useDHCP", "0"},
      {"systemVersion", "1.00"},
      {"hostIP", "10.0.0.1"},
      {"hostSubnet", "255.255.255.0"},
      {"hostGateway", "10.0.0.254"},
      {"TMModel", "10"},
      {"ESSID", "corp-net"},
      {"serialNo", "12345"},
      {"MACAddress", "00-11-22-33-44-55"},
      {"authority", "1"},
      {"encrypt", "2"},
      {"dataTransPort", "50000"},
      {"broadcastPort", "50001"},
      {"systemPort", "50002"},
      {"fileTransPort", "50003"},
      {"retryCount", "3"},
      {"retryInterval", "5"},
      {"dnsIP", "10.0.0.2"},
      {"dnsIPSecondary", "10.0.0.3"},
  };
  std::string out = "<TerminalProperty>";
  for (const auto& [name, value] : base) {
    auto it = changes.find(name);
    std::optional<std::string> v =
        it == changes.end() ? std::optional<std::string>(value) : it->second;
    if (v) out += "<" + name + ">" + *v + "</" + name + ">";
  }
  return out + "</TerminalProperty>";
}

// Each case changes items of one valid property. A kept case gives one record and skipped 0; a
// rejected case gives no record and skipped 1. Rejection comes from a missing or non-numeric
// useDHCP, a bad fixed address, a DHCP nickname that is empty or of 64 characters, TMModel 2 or
// missing, or a bad MAC. Other faults keep the record with a default: a priority out of range or
// with trailing text becomes 2 and an empty one 0, a 62-character comment or an 11-character
// system version becomes empty, and a bad time reads as zero.
TEST_F(TermFile, ReaderRules) {
  using Check = std::function<void(const CRaptInfo&)>;
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> changes;
    bool kept;
    Check check;
  };
  const std::string nick63(63, 'n');
  const std::string nick64(64, 'n');
  auto host = [](const CRaptInfo& r) { return r.GetHostInfo(); };
  auto adv = [](const CRaptInfo& r) { return r.GetAdvanceInfo(); };
  // host and adv copy the blocks out for the checks. TMModel 25 reads as 22 and 12 as 10. useDHCP
  // "7" counts as DHCP, so that case's empty nickname rejects the record.
  const Case cases[] = {
      {"all valid",
       {},
       true,
       [](const CRaptInfo& r) {
         // Values from the base property, with nothing flagged absent.
         EXPECT_EQ(r.GetIp(), Ip(10, 0, 0, 1));
         EXPECT_EQ(r.GetPriority(), 1);
         EXPECT_EQ(r.GetHostInfo().noHostSubnet, 0);
         EXPECT_EQ(r.GetHostInfo().serialNo, 12345u);
         EXPECT_EQ(r.GetSecurityInfo().encrypt, 2u);
         EXPECT_EQ(r.GetAdvanceInfo().retryInterval, 5);
         EXPECT_EQ(r.GetAdvanceInfo().noDnsIPSecondary, 0u);
       }},
      {"useDHCP missing", {{"useDHCP", std::nullopt}}, false, nullptr},
      {"useDHCP not a number", {{"useDHCP", "yes"}}, false, nullptr},
      {"fixed address missing", {{"IP", std::nullopt}}, false, nullptr},
      {"fixed address with a fifth part", {{"IP", "10.0.0.1.5"}}, false, nullptr},
      {"fixed address part above 255", {{"IP", "10.0.0.256"}}, false, nullptr},
      {"blanks around a text are not kept",
       {{"IP", " 10.0.0.9\n"}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(r.GetIp(), Ip(10, 0, 0, 9)); }},
      {"fixed address keeps no nickname",
       {{"nickname", "someone"}},
       true,
       [](const CRaptInfo& r) { EXPECT_STREQ(r.GetNickname(), ""); }},
      {"DHCP nickname of 63",
       {{"useDHCP", "1"}, {"nickname", nick63}, {"IP", "bad"}},
       true,
       [&](const CRaptInfo& r) {
         // A DHCP record accepts a 63-character nickname and keeps address 0 when the address does
         // not parse.
         EXPECT_EQ(r.GetNickname(), nick63);
         EXPECT_EQ(r.GetIp(), 0u);
       }},
      {"DHCP nickname of 64", {{"useDHCP", "1"}, {"nickname", nick64}}, false, nullptr},
      {"DHCP nickname empty", {{"useDHCP", "7"}, {"nickname", ""}}, false, nullptr},
      {"DHCP keeps a valid address",
       {{"useDHCP", "1"}, {"nickname", "n"}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(r.GetIp(), Ip(10, 0, 0, 1)); }},
      {"priority 7",
       {{"priority", "7"}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(r.GetPriority(), 2); }},
      {"priority -1",
       {{"priority", "-1"}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(r.GetPriority(), 2); }},
      {"priority with trailing text",
       {{"priority", "3x"}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(r.GetPriority(), 2); }},
      {"priority empty reads 0",
       {{"priority", ""}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(r.GetPriority(), 0); }},
      {"status and monitor missing",
       {{"status", std::nullopt}, {"monitorState", std::nullopt}},
       true,
       [](const CRaptInfo& r) {
         // A missing status or monitor state reads as 4.
         EXPECT_EQ(r.GetState(), 4);
         EXPECT_EQ(r.GetMonitorState(), 4);
       }},
      {"comment of 62",
       {{"comment", std::string(62, 'c')}},
       true,
       [](const CRaptInfo& r) { EXPECT_STREQ(r.GetTitle(), ""); }},
      {"comment of 61",
       {{"comment", std::string(61, 'c')}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(std::strlen(r.GetTitle()), 61u); }},
      {"system version of 11",
       {{"systemVersion", "12345678901"}},
       true,
       [](const CRaptInfo& r) { EXPECT_STREQ(r.GetSystemVer(), ""); }},
      {"update time malformed",
       {{"updateTime", "2024-03-04 05:06:07"}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(r.GetTimeUpdate().year, 0); }},
      {"update time with text after it",
       {{"updateTime", "2024-03-04T05:06:07Z"}},
       true,
       [](const CRaptInfo& r) { EXPECT_EQ(r.GetTimeUpdate().hour, 0); }},
      {"update time missing: now",
       {{"updateTime", std::nullopt}},
       true,
       [](const CRaptInfo& r) {
         // A missing time is filled with the local time now; the one-year slack covers a read at
         // the turn of a year.
         time_t now = ::time(nullptr);
         tm lt;
         ::localtime_r(&now, &lt);
         EXPECT_GE(r.GetTimeUpdate().year, lt.tm_year + 1900 - 1);
       }},
      {"application versions and types",
       {{"presentSCBInfo", "<filename>A.XHO</filename><version>3.7</version>"},
        {"newSCBInfo", "<filename>b.bin</filename><title>N</title><version>1.2.3</version>"}},
       true,
       [](const CRaptInfo& r) {
         CAPPInfo app;
         r.GetCurInfo(&app);
         // ".XHO" in upper case gives AppTypeXho, "3.7" packs to 0x0307, and the missing title
         // reads as empty.
         EXPECT_EQ(app.GetType(), AppTypeXho);
         EXPECT_EQ(app.GetVersion(), 0x0307);
         EXPECT_STREQ(app.GetTitle(), "");
         r.GetNewInfo(&app);
         // ".bin" falls back to AppTypeSB2, and "1.2.3" is no version, so the major reads 255.
         EXPECT_EQ(app.GetType(), AppTypeSB2);
         EXPECT_EQ(app.GetMajor(), 255);
       }},
      {"application missing and overlong",
       {{"presentSCBInfo", std::nullopt},
        {"newSCBInfo",
         "<filename>" + std::string(260, 'f') + "</filename><version>256.1</version>"}},
       true,
       [](const CRaptInfo& r) {
         CAPPInfo app;
         r.GetCurInfo(&app);
         // A missing presentSCBInfo gives an invalid application.
         EXPECT_TRUE(app.IsInvalid());
         r.GetNewInfo(&app);
         EXPECT_TRUE(app.IsInvalid());  // an overlong name reads as missing
       }},
      {"TMModel 25 becomes 22",
       {{"TMModel", "25"}},
       true,
       [&](const CRaptInfo& r) { EXPECT_EQ(host(r).TMModel, 22); }},
      {"TMModel 12 becomes 10",
       {{"TMModel", "12"}},
       true,
       [&](const CRaptInfo& r) { EXPECT_EQ(host(r).TMModel, 10); }},
      {"TMModel 2", {{"TMModel", "2"}}, false, nullptr},
      {"TMModel missing", {{"TMModel", std::nullopt}}, false, nullptr},
      {"TMModel 150: no optional settings",
       {{"TMModel", "150"}},
       true,
       [&](const CRaptInfo& r) {
         // TMModel 150 marks every optional host, security and advanced item absent, whatever its
         // value: five, two and seven flags.
         EXPECT_EQ(host(r).noHostIP + host(r).noHostSubnet + host(r).noHostGateway +
                       host(r).noESSID + host(r).noSerialNo,
                   5);
         EXPECT_EQ(r.GetSecurityInfo().noAuthority + r.GetSecurityInfo().noEncrypt, 2);
         EXPECT_EQ(adv(r).noDataTransPort + adv(r).noBroadcastPort + adv(r).noSystemPort +
                       adv(r).noFileTransPort + adv(r).noRetryCount + adv(r).noRetryInterval +
                       adv(r).noDnsIP,
                   7);
         // The secondary DNS flag is only required to be nonzero.
         EXPECT_NE(adv(r).noDnsIPSecondary, 0u);
       }},
      {"MAC missing", {{"MACAddress", std::nullopt}}, false, nullptr},
      {"MAC of five parts", {{"MACAddress", "00-11-22-33-44"}}, false, nullptr},
      {"MAC not hexadecimal", {{"MACAddress", "00-11-22-33-44-GG"}}, false, nullptr},
      {"MAC with text after it", {{"MACAddress", "00-11-22-33-44-55-"}}, false, nullptr},
      {"MAC of single digits, upper case",
       {{"MACAddress", "0-1-2-3-4-AF"}},
       true,
       [&](const CRaptInfo& r) { EXPECT_EQ(host(r).MACAddress[5], 0xAF); }},
      {"subnet all ones",
       {{"hostSubnet", "255.255.255.255"}},
       true,
       [&](const CRaptInfo& r) { EXPECT_EQ(host(r).noHostSubnet, 1); }},
      {"subnet with a hole",
       {{"hostSubnet", "255.0.255.0"}},
       true,
       [&](const CRaptInfo& r) { EXPECT_EQ(host(r).noHostSubnet, 1); }},
      {"ESSID with a blank",
       {{"ESSID", "corp net"}},
       true,
       [&](const CRaptInfo& r) { EXPECT_EQ(host(r).noESSID, 1); }},
      {"ESSID of 33",
       {{"ESSID", std::string(33, 'e')}},
       true,
       [&](const CRaptInfo& r) { EXPECT_EQ(host(r).noESSID, 1); }},
      {"ESSID of 32",
       {{"ESSID", std::string(32, 'e')}},
       true,
       [&](const CRaptInfo& r) { EXPECT_EQ(host(r).noESSID, 0); }},
      {"security out of range",
       {{"authority", "7"}, {"encrypt", "0"}},
       true,
       [](const CRaptInfo& r) {
         // Authority 7 and encrypt 0 are out of range and read as absent.
         EXPECT_EQ(r.GetSecurityInfo().noAuthority, 1);
         EXPECT_EQ(r.GetSecurityInfo().noEncrypt, 1);
       }},
      {"advanced out of range: absent, value kept",
       {{"dataTransPort", "49151"},
        {"retryCount", "10"},
        {"retryInterval", "0"},
        {"dnsIP", "1.2.3"}},
       true,
       [&](const CRaptInfo& r) {
         // An out-of-range advanced item is flagged absent but keeps the number that was read;
         // untouched items stay present.
         EXPECT_EQ(adv(r).noDataTransPort, 1);
         EXPECT_EQ(adv(r).dataTransPort, 49151);
         EXPECT_EQ(adv(r).noRetryCount, 1);
         EXPECT_EQ(adv(r).retryCount, 10);
         EXPECT_EQ(adv(r).noRetryInterval, 1);
         EXPECT_EQ(adv(r).noDnsIP, 1);
         EXPECT_EQ(adv(r).noSystemPort, 0);
       }},
  };
  // Read overwrites the same input file for each case, so each result comes from that case's
  // property alone.
  for (const Case& c : cases) {
    int skipped = -1;
    std::vector<CRaptInfo> got = Read(Property(c.changes), &skipped);
    EXPECT_EQ(skipped, c.kept ? 0 : 1) << c.what;
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.what;
    if (c.kept && c.check) {
      // Labels failures inside the check with the case name.
      SCOPED_TRACE(c.what);
      c.check(got[0]);
    }
  }
}

// Comments and whitespace between elements are passed over, but an element other than
// TerminalProperty counts as skipped. Of four elements, two are kept, and the TMModel 2 property
// and <Other/> make skipped 2.
TEST_F(TermFile, BadEntriesAreCountedAndSkipped) {
  int skipped = 0;
  std::string properties = "\n\t<!-- list -->\n\t" + Property({}) + Property({{"TMModel", "2"}}) +
                           "<Other/>" + Property({{"IP", "10.0.0.2"}});
  std::vector<CRaptInfo> got = Read(properties, &skipped);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(skipped, 2);
  // Kept records stay in file order.
  EXPECT_EQ(got[1].GetIp(), Ip(10, 0, 0, 2));
}

// A failed read returns kTermFileFailed, sets skipped to 0 and leaves the caller's list as it was,
// whether the file is missing, cut short or given with null arguments.
TEST_F(TermFile, FilesThatCannotBeReadLoseNothing) {
  std::vector<CRaptInfo> list(1);
  int skipped = 9;
  EXPECT_EQ(ReadTermManageFile(P("missing.xml"), &list, &skipped), kTermFileFailed);
  EXPECT_EQ(skipped, 0);
  WriteAll(P("broken.xml"), "<TerminalManagement><TerminalProperty>");
  EXPECT_EQ(ReadTermManageFile(P("broken.xml"), &list, &skipped), kTermFileFailed);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(ReadTermManageFile(static_cast<const char*>(nullptr), nullptr, &skipped),
            kTermFileFailed);
}

// An entity declared in the document type is not expanded: "x&n;y" reads as "xy".
TEST_F(TermFile, EntitiesAreNotExpanded) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<!DOCTYPE TerminalManagement [";
  WriteAll(P("ent.xml"), head + "<!ENTITY n \"INJECTED\">]>\n<TerminalManagement>" +
                             Property({{"comment", "x&n;y"}}) + "</TerminalManagement>");
  std::vector<CRaptInfo> list;
  int skipped = 0;
  ASSERT_EQ(ReadTermManageFile(P("ent.xml"), &list, &skipped), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].GetTitle(), "xy");

  // Nested entities that would grow to gigabytes: such a file is refused
  // whole.
  std::string laughs = "<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity from b to j is ten references to the one before: a holds 10 characters, b 100, and
  // j 10^10, about ten gigabytes.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string value;
    for (int i = 0; i < 10; ++i) value += std::string("&") + char(c - 1) + ";";
    laughs += std::string("<!ENTITY ") + c + " \"" + value + "\">";
  }
  WriteAll(P("laughs.xml"), head + laughs + "]>\n<TerminalManagement>" +
                                Property({{"systemVersion", "&j;"}}) + "</TerminalManagement>");
  list.clear();
  // The file fails as a whole and the list stays empty.
  EXPECT_EQ(ReadTermManageFile(P("laughs.xml"), &list, &skipped), kTermFileFailed);
  EXPECT_TRUE(list.empty());
}

// A failed write leaves the target as it was. A comment ending in a lone lead byte gives
// kTermFileBadText with "old" intact, and a path in a missing folder gives kTermFileFailed without
// creating the folder.
TEST_F(TermFile, WriteFailuresLeaveTheOldFile) {
  WriteAll(P("keep.xml"), "old");
  std::vector<CRaptInfo> records = GoldenRecords();
  std::strcpy(records[1].GetBaseInfo().comment, "\x82");  // a lone lead byte
  EXPECT_EQ(CreateTermManageFile(P("keep.xml"), records.data(), 2), kTermFileBadText);
  EXPECT_EQ(ReadAll(P("keep.xml")), "old");
  EXPECT_EQ(CreateTermManageFile(P("missing/t.xml"), records.data(), 1), kTermFileFailed);
  EXPECT_FALSE(qktest::Exists(P("missing")));
}

// Masks are judged in dotted order. Ip(255, 255, 255, 0) is stored as 0x00FFFFFF yet is valid,
// because its ones run unbroken from the first part. All zeros is valid, all ones is not, and a
// mask with a hole or a stray low bit fails.
TEST(TermFileChecks, SubnetMaskAndEssid) {
  struct {
    uint32_t mask;
    bool valid;
  } masks[] = {{Ip(255, 255, 255, 0), true},    {Ip(255, 255, 255, 254), true},
               {Ip(0, 0, 0, 0), true},          {Ip(128, 0, 0, 0), true},
               {Ip(255, 255, 255, 255), false}, {Ip(255, 0, 255, 0), false},
               {Ip(0, 255, 255, 255), false},   {Ip(255, 255, 0, 1), false}};
  for (const auto& m : masks) EXPECT_EQ(IsValidSubnetMask(m.mask), m.valid) << std::hex << m.mask;
  // An ESSID may be empty or up to 32 characters long. '$' and '~' are allowed, '#' (0x23) and
  // 0x7F are refused, and a null pointer is invalid.
  EXPECT_TRUE(IsValidEssid(""));
  EXPECT_TRUE(IsValidEssid("$~"));
  EXPECT_TRUE(IsValidEssid(std::string(32, 'a').c_str()));
  EXPECT_FALSE(IsValidEssid(std::string(33, 'a').c_str()));
  EXPECT_FALSE(IsValidEssid("a#b"));  // 0x23
  EXPECT_FALSE(IsValidEssid("a\x7F"));
  EXPECT_FALSE(IsValidEssid(nullptr));
}

}  // namespace
