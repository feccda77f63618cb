/*
 * Checks the application identity (CAPPInfo), the terminal record (CRaptInfo), the growable list
 * mylist and the fixed-layout record codec, each test building its values directly and reading
 * them back through getters. The protected text forms and ChangeState are reached through TextApp
 * and TextRecord, which do nothing but lift their access. Fully populated records come from the
 * shared FixedRecord and DhcpRecord helpers. No test depends on another, on files or on the
 * environment.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/byte_fields.h"
#include "raptlib/app_info.h"
#include "raptlib/mylist.h"
#include "raptlib/rapt_info.h"
#include "raptlib/record_codec.h"
#include "raptlib/tests/rapt_test_util.h"

namespace {

using rapttest::Ip;

// Version bytes major 1, minor 5: printed as "1.05" and packed as 0x0105.
const unsigned char kV105[2] = {1, 5};

// The protected text forms, opened for the tests.
struct TextApp : CAPPInfo {
  using CAPPInfo::CAPPInfo;
  using CAPPInfo::FromString;
  using CAPPInfo::ToString;
};
struct TextRecord : CRaptInfo {
  using CRaptInfo::ChangeState;
  using CRaptInfo::FromString;
  using CRaptInfo::ToString;
};

// A default identity is invalid: null texts, version 0, invalid type and unknown model.
TEST(AppInfo, InvalidIdentity) {
  CAPPInfo a;
  EXPECT_TRUE(a.IsInvalid());
  EXPECT_EQ(a.GetFilename(), nullptr);
  EXPECT_EQ(a.GetTitle(), nullptr);
  EXPECT_EQ(a.GetVersion(), 0);
  // Seeded with "x" so the test sees GetVersion blank the buffer even though it returns nullptr.
  char buf[8] = "x";
  EXPECT_EQ(a.GetVersion(buf), nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(a.GetType(), AppTypeInvalid);
  EXPECT_EQ(a.GetModel(), ModelUnknown);
  // Invalid is decided by name, title and version alone.
  CAPPInfo b(nullptr, AppTypeSB3, nullptr, nullptr, ModelGroup1);
  // A type and a model alone do not make an identity valid.
  EXPECT_TRUE(b.IsInvalid());
  // A title here, or a version on the next line, is enough to make it valid, even with an empty
  // name.
  EXPECT_FALSE(CAPPInfo("", 0, "t", nullptr, 0).IsInvalid());
  EXPECT_FALSE(CAPPInfo("", 0, "", kV105, 0).IsInvalid());
}

// The printed minor always has two digits and each part is printed modulo 100, while the text form
// keeps the full byte values.
TEST(AppInfo, VersionPrinting) {
  const unsigned char max[2] = {255, 255};
  char buf[8];
  CAPPInfo a("a.sb2", AppTypeSB2, "T", kV105, 0);
  EXPECT_STREQ(a.GetVersion(buf), "1.05");
  EXPECT_EQ(a.GetVersion(), 0x0105);
  EXPECT_EQ(a.GetVersion(nullptr), nullptr);
  TextApp m("a.sb2", AppTypeSB2, "T", max, 0);
  // {255, 255}: 255 % 100 = 55 for each part, giving "55.55".
  EXPECT_STREQ(m.GetVersion(buf), "55.55");
  char text[64];
  // 16 characters: "a.sb2" (5), a blank, "T", a blank and "v255.255" (8).
  EXPECT_EQ(m.ToString(text, sizeof text), 16);
  EXPECT_STREQ(text, "a.sb2 T v255.255");
  // Packed form: model unknown.
  CAPPInfo p("b.xho", AppTypeXho, "X", 0x0A07);
  EXPECT_STREQ(p.GetVersion(buf), "10.07");
  EXPECT_EQ(p.GetModel(), ModelUnknown);
}

// Filenames keep at most 259 characters and titles 61, and a cut never splits a double-byte
// character.
TEST(AppInfo, TextsAreCutToTheirFieldsNeverInsideACharacter) {
  std::string long_name(300, 'n');
  // 60 single bytes, then a double-byte character whose trail byte is '\'.
  std::string title = std::string(60, 't') + "\x95\x5C";
  CAPPInfo a(long_name.c_str(), 0, title.c_str(), kV105, 0);
  EXPECT_EQ(std::strlen(a.GetFilename()), 259u);
  // 62 bytes do not fit in 61, and cutting after the lead byte 0x95 would leave half a character,
  // so both bytes go and 60 remain.
  EXPECT_EQ(std::string(a.GetTitle()), std::string(60, 't'));
  std::string fits = std::string(59, 't') + "\x95\x5C";
  // 59 single bytes plus the two-byte character make exactly 61, which is kept whole.
  EXPECT_EQ(std::string(CAPPInfo("a", 0, fits.c_str(), kV105, 0).GetTitle()), fits);
}

// Names compare without regard to case, and an unknown model (-1) matches any model; otherwise
// title, version, type, name and model must match exactly.
TEST(AppInfo, EqualityRules) {
  const unsigned char v106[2] = {1, 6};
  const CAPPInfo base("App.SB3", AppTypeSB3, "Title", kV105, ModelGroup1);
  struct Case {
    const char* what;
    CAPPInfo other;
    bool equal;
  } cases[] = {
      {"name case differs, other model unknown",
       CAPPInfo("app.sb3", AppTypeSB3, "Title", kV105, -1), true},
      {"name case differs, same model", CAPPInfo("APP.sb3", AppTypeSB3, "Title", kV105, 1), true},
      {"models differ", CAPPInfo("App.SB3", AppTypeSB3, "Title", kV105, 2), false},
      {"title case differs", CAPPInfo("App.SB3", AppTypeSB3, "title", kV105, 1), false},
      {"minor version differs", CAPPInfo("App.SB3", AppTypeSB3, "Title", v106, 1), false},
      {"type differs", CAPPInfo("App.SB3", AppTypeSB2, "Title", kV105, 1), false},
      {"name differs", CAPPInfo("Other.SB3", AppTypeSB3, "Title", kV105, 1), false},
  };
  // Both operators are checked so that == and != cannot disagree.
  for (const Case& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    EXPECT_EQ(base != c.other, !c.equal) << c.what;
  }
  // A double-byte character's trail byte is no letter: 0x83 0x41 and
  // 0x83 0x61 are two different characters.
  EXPECT_FALSE(CAPPInfo("\x83\x41.sb3", 2, "T", kV105, 1) ==
               CAPPInfo("\x83\x61.sb3", 2, "T", kV105, 1));
  // A different name, type and model still count as equal here, while a changed minor version
  // alone makes the identities differ.
  EXPECT_TRUE(base.IsEqualWithoutFilename(CAPPInfo("x.xho", AppTypeXho, "Title", kV105, 0)));
  EXPECT_FALSE(base.IsEqualWithoutFilename(CAPPInfo("App.SB3", AppTypeSB3, "Title", v106, 1)));
}

// The text form is "name title vM.m", read up to the last version digit; the count of characters
// used is returned so a caller can go on after it. The type comes from the name: ".xho" in any
// case gives AppTypeXho, ".sb3" gives AppTypeSB3, and an empty name or one under six characters
// gives AppTypeSB2. A minor of "3" and one of "03" both read as 3, so "v2.3" packs to 0x0203.
TEST(AppInfo, TextForm) {
  struct Case {
    const char* text;
    int used;
    const char* name;
    const char* title;
    int version;
    int type;
  } cases[] = {
      {"APP.XHO Menu v1.05", 18, "APP.XHO", "Menu", 0x0105, AppTypeXho},
      {"xy.sb3 T v2.3> cur=<", 13, "xy.sb3", "T", 0x0203, AppTypeSB3},
      {"ab.sb3 T v2.03", 14, "ab.sb3", "T", 0x0203, AppTypeSB3},
      {"a.xho T v1.00", 13, "a.xho", "T", 0x0100, AppTypeSB2},  // under 6 characters
      {" T v1.00", 8, "", "T", 0x0100, AppTypeSB2},             // starts with a blank
  };
  for (const Case& c : cases) {
    TextApp a;
    ASSERT_EQ(a.FromString(c.text), c.used) << c.text;
    EXPECT_STREQ(a.GetFilename(), c.name) << c.text;
    EXPECT_STREQ(a.GetTitle(), c.title) << c.text;
    EXPECT_EQ(a.GetVersion(), c.version) << c.text;
    EXPECT_EQ(a.GetType(), c.type) << c.text;
    EXPECT_EQ(a.GetModel(), ModelUnknown) << c.text;
  }
  TextApp a("x.sb2", 0, "T", kV105, 0);
  EXPECT_EQ(a.FromString("Invalid!"), 8);
  EXPECT_TRUE(a.IsInvalid());
  char buf[16];
  // An invalid identity is written as "Invalid!", returning its 8 characters.
  EXPECT_EQ(a.ToString(buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "Invalid!");
  EXPECT_EQ(a.ToString(buf, 8), -1);  // no room for the zero
  // Each malformed text fails with -1: no title, no version, no "v", no digits after "v", or no
  // minor.
  for (const char* bad :
       {"", "name", "name title", "name title 1.05", "name title v", "name title v1."})
    EXPECT_EQ(a.FromString(bad), -1) << bad;
  // A 260-character name is over the 259 the field holds, and a 62-character title is over its 61;
  // overlong texts in the text form are refused, not cut.
  EXPECT_EQ(a.FromString((std::string(260, 'n') + " T v1.00").c_str()), -1);
  EXPECT_EQ(a.FromString(("n " + std::string(62, 't') + " v1.00").c_str()), -1);
}

// A fresh record has address 0, an empty nickname, priority -1 and state STATE_NO_NEW_APP, with an
// invalid new application.
TEST(RaptInfo, DefaultsAndSetters) {
  CRaptInfo r;
  EXPECT_EQ(r.GetIp(), 0u);
  EXPECT_STREQ(r.GetNickname(), "");
  EXPECT_EQ(r.GetPriority(), -1);
  EXPECT_EQ(r.GetState(), STATE_NO_NEW_APP);
  CAPPInfo app;
  r.GetNewInfo(&app);
  EXPECT_TRUE(app.IsInvalid());

  std::string comment(70, 'c');
  // Set returns 0 and cuts the 70-character comment to 61 characters, which GetTitle returns.
  EXPECT_EQ(r.Set(Ip(10, 0, 0, 7), comment.c_str(), 3, "New.xho", AppTypeXho), 0);
  EXPECT_EQ(std::strlen(r.GetTitle()), 61u);
  // An application named through Set has only a name: empty title, major 0xFF and unknown model.
  r.GetNewInfo(&app);
  EXPECT_STREQ(app.GetFilename(), "New.xho");
  EXPECT_STREQ(app.GetTitle(), "");
  EXPECT_EQ(app.GetMajor(), 0xFF);
  EXPECT_EQ(app.GetModel(), ModelUnknown);
  char ip[16];
  // Ip puts the first part in the low byte, and the dotted form prints from the low byte up.
  EXPECT_STREQ(r.GetIp(ip), "10.0.0.7");
  EXPECT_STREQ(GetIPString(ip, Ip(192, 168, 0, 1)), "192.168.0.1");
  EXPECT_EQ(GetIPString(nullptr, 1), nullptr);
}

// Record equality covers every field but systemVer: a changed advanced flag, one millisecond of
// the update time or a different current application each make records differ.
TEST(RaptInfo, EqualityIgnoresOnlyTheSystemVersion) {
  CRaptInfo a = rapttest::FixedRecord(Ip(1, 2, 3, 4));
  CRaptInfo b = a;
  std::strcpy(b.GetBaseInfo().systemVer, "9.99");
  EXPECT_TRUE(a == b);
  b = a;
  b.GetAdvanceInfo().noDnsIPSecondary = 1;
  EXPECT_TRUE(a != b);
  b = a;
  b.GetBaseInfo().timeUpdate.milliseconds = 1;
  EXPECT_TRUE(a != b);
  b = a;
  b.GetBaseInfo().curApp = CAPPInfo("x.sb2", 0, "T", kV105, 0);
  EXPECT_TRUE(a != b);
}

// ChangeState recomputes the state from the new application, the current one and the given store,
// and returns nonzero only when the state changed. An invalid new application gives
// STATE_NO_NEW_APP; a current one equal but for its name gives STATE_UP_TO_DATE; an invalid
// current one gives STATE_CUR_UNKNOWN; otherwise STATE_NEED_UPDATE. STATE_FILE_MISSING is added
// when the new one has no match in the store.
TEST(RaptInfo, ChangeStateTable) {
  const unsigned char v2[2] = {2, 0};
  const CAPPInfo app_a("A.sb3", AppTypeSB3, "Alpha", kV105, ModelGroup1);
  const CAPPInfo app_a_renamed("A2.sb3", AppTypeSB3, "Alpha", kV105, ModelGroup1);
  const CAPPInfo app_b("B.sb3", AppTypeSB3, "Beta", v2, ModelGroup1);
  // Holds app_b and app_a but no file named A2.sb3, so app_a_renamed is the one that is missing.
  const std::vector<CAPPInfo> store = {app_b, app_a};
  struct Case {
    const char* what;
    CAPPInfo new_app;
    CAPPInfo cur_app;
    int state;
  } cases[] = {
      {"no new application", CAPPInfo(), app_a, STATE_NO_NEW_APP},
      {"current equal without file name", app_a, app_a_renamed, STATE_UP_TO_DATE},
      {"current unknown", app_a, CAPPInfo(), STATE_CUR_UNKNOWN},
      {"current differs", app_a, app_b, STATE_NEED_UPDATE},
      {"new not in store, current unknown", app_a_renamed, CAPPInfo(),
       STATE_CUR_UNKNOWN | STATE_FILE_MISSING},
  };
  for (const Case& c : cases) {
    TextRecord r;
    r.GetBaseInfo().newApp = c.new_app;
    r.GetBaseInfo().curApp = c.cur_app;
    // 99 matches no expected state, so the first call must report a change.
    r.GetBaseInfo().state = 99;
    EXPECT_NE(r.ChangeState(store.data(), int(store.size())), 0) << c.what;
    EXPECT_EQ(r.GetState(), c.state) << c.what;
    // The same inputs again: nothing changed, nothing to report.
    EXPECT_EQ(r.ChangeState(store.data(), int(store.size())), 0) << c.what;
    EXPECT_EQ(r.GetState(), c.state) << c.what;
    // A missing file leaves the assignment in place.
    EXPECT_TRUE(r.GetBaseInfo().newApp == c.new_app) << c.what;
  }
  // The file comes back: the missing bit goes.
  TextRecord r;
  r.GetBaseInfo().newApp = app_a;
  // An empty store makes every new application count as missing.
  r.ChangeState(nullptr, 0);
  EXPECT_EQ(r.GetState(), STATE_CUR_UNKNOWN | STATE_FILE_MISSING);
  EXPECT_NE(r.ChangeState(store.data(), int(store.size())), 0);
  EXPECT_EQ(r.GetState(), STATE_CUR_UNKNOWN);
}

// Raw state values and each predicate's answer for them; CRaptOldInfo::IsNoFile must agree with
// CRaptInfo::IsNoFile on every value.
TEST(RaptInfo, StatePredicates) {
  struct Case {
    int state;
    bool no_file, no_need_update, in_update;
  } cases[] = {{0, false, true, true},  {2, false, true, false},  {4, false, false, true},
               {6, true, false, false}, {10, true, false, false}, {15, true, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CRaptInfo::IsNoFile(c.state), c.no_file) << c.state;
    EXPECT_EQ(CRaptInfo::IsNoNeedUpdate(c.state), c.no_need_update) << c.state;
    EXPECT_EQ(CRaptInfo::IsInUpdate(c.state), c.in_update) << c.state;
    EXPECT_EQ(CRaptOldInfo::IsNoFile(c.state), c.no_file) << c.state;
  }
}

// The record's text form is "[address] comment priority new=<app> cur=<app>". ToString returns its
// length, or -1 when the buffer is too small, and FromString returns the characters it used.
TEST(RaptInfo, TextForm) {
  TextRecord r;
  r.Set(Ip(192, 168, 0, 9), "Line1", 2, nullptr, 0);
  r.GetBaseInfo().newApp = CAPPInfo("AB.xho", AppTypeXho, "Menu", kV105, 0);
  char text[700];
  int n = r.ToString(text, sizeof text);
  EXPECT_STREQ(text, "[192.168.0.9] Line1 2 new=<AB.xho Menu v1.05> cur=<Invalid!>");
  EXPECT_EQ(n, int(std::strlen(text)));
  char small[20];
  EXPECT_EQ(r.ToString(small, sizeof small), -1);

  TextRecord back;
  // The state is not part of the text, so the record read back keeps the default STATE_NO_NEW_APP.
  ASSERT_EQ(back.FromString(text), n);
  EXPECT_EQ(back.GetIp(), r.GetIp());
  EXPECT_STREQ(back.GetTitle(), "Line1");
  EXPECT_EQ(back.GetPriority(), 2);
  EXPECT_EQ(back.GetState(), STATE_NO_NEW_APP);
  CAPPInfo app;
  back.GetNewInfo(&app);
  EXPECT_STREQ(app.GetFilename(), "AB.xho");
  EXPECT_EQ(app.GetType(), AppTypeXho);
  back.GetCurInfo(&app);
  EXPECT_TRUE(app.IsInvalid());
  // An empty comment is allowed; a broken form is not.
  EXPECT_GT(back.FromString("[1.2.3.4]  -1 new=<Invalid!> cur=<Invalid!>"), 0);
  EXPECT_STREQ(back.GetTitle(), "");
  EXPECT_EQ(back.GetPriority(), -1);
  // A three-part address, a missing closing '>' and a part above 255 each fail with -1.
  for (const char* bad :
       {"[1.2.3] c 1 new=<Invalid!> cur=<Invalid!>", "[1.2.3.4] c 1 new=<Invalid!> cur=<Invalid!",
        "[1.2.3.256] c 1 new=<Invalid!> cur=<Invalid!>"})
    EXPECT_EQ(back.FromString(bad), -1) << bad;
}

// Add returns the new element's index and grows the block as needed. RemoveCurrent drops the
// element at cursor, shifts the rest down and leaves the cursor at the new count. SetSize keeps
// the block when it has room; otherwise it replaces the block with one of exactly the size asked
// for and resets the cursor. Free clears all four fields.
TEST(MyList, GrowsRemovesAndFrees) {
  mylist<CAPPInfo> list;
  for (int i = 0; i < 100; ++i) {
    std::string name = "f" + std::to_string(i) + ".sb2";
    ASSERT_EQ(list.Add(CAPPInfo(name.c_str(), 0, "T", kV105, 0)), i);
  }
  EXPECT_EQ(list.count, 100);
  EXPECT_GE(list.capacity, 100);
  EXPECT_STREQ(list.data[57].GetFilename(), "f57.sb2");

  // The fields are public and the cursor is set directly, so element 10 ("f10.sb2") is the one
  // removed.
  list.cursor = 10;
  list.RemoveCurrent();
  EXPECT_EQ(list.count, 99);
  EXPECT_EQ(list.cursor, 99);
  EXPECT_STREQ(list.data[10].GetFilename(), "f11.sb2");
  list.RemoveCurrent();  // the cursor is past the end: nothing
  EXPECT_EQ(list.count, 99);

  // Enough room: the elements stay.
  CAPPInfo* kept = list.data;
  EXPECT_EQ(list.SetSize(5), kept);
  EXPECT_EQ(list.count, 5);
  EXPECT_STREQ(list.data[4].GetFilename(), "f4.sb2");
  // More than the room: a fresh block of exactly that size.
  ASSERT_NE(list.SetSize(400), nullptr);
  EXPECT_EQ(list.count, 400);
  EXPECT_EQ(list.capacity, 400);
  EXPECT_EQ(list.cursor, 0);
  list.Free();
  EXPECT_EQ(list.data, nullptr);
  EXPECT_EQ(list.count + list.capacity + list.cursor, 0);
  // The block a caller receives is released with RaptFree.
  ASSERT_EQ(list.Add(CAPPInfo()), 0);
  RaptFree(list.data);
  RaptFree(nullptr);
}

// EncodeRecord writes little-endian fields at fixed offsets. An application record has the name at
// 0, the title at 260, major and minor at 322 and 323, then the type at 324 and the model at 328.
// A terminal record has the address at 0 with its first part in byte 0, the nickname at 4, the
// priority at 130, the new application at 132, the state at 796, the time from 808 and systemVer
// at 824. Host items count from 836, security from 904 and advanced from 916.
TEST(RecordCodec, FieldsSitAtTheirOffsets) {
  CAPPInfo app("Name.sb3", AppTypeSB3, "Title", kV105, ModelGroup2);
  uint8_t a[kAppInfoSize];
  EncodeRecord(app, a);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a)), "Name.sb3");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a + 260)), "Title");
  EXPECT_EQ(a[322], 1);
  EXPECT_EQ(a[323], 5);
  EXPECT_EQ(qk::LoadU32LE(a + 324), 2u);
  EXPECT_EQ(qk::LoadU32LE(a + 328), 2u);

  CRaptInfo r = rapttest::DhcpRecord("nick", 0x66);
  SRaptBaseInfo& b = r.GetBaseInfo();
  b.ip = Ip(10, 1, 2, 3);
  b.priority = -2;
  b.newApp = app;
  b.state = 6;
  b.timeUpdate = SRaptTime{2024, 5, 3, 17, 8, 9, 10, 11};
  std::strcpy(b.systemVer, "V1.2");
  r.GetSecurityInfo().encrypt = 3;
  r.GetAdvanceInfo().dnsIP = Ip(8, 8, 4, 4);
  r.GetAdvanceInfo().noDnsIPSecondary = 1;
  uint8_t w[kRaptInfoSize];
  EncodeRecord(r, w);
  EXPECT_EQ(w[0], 10);
  EXPECT_EQ(w[3], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w + 4)), "nick");
  // Priority -2 is stored as the 16-bit two's complement 0xFFFE.
  EXPECT_EQ(qk::LoadU16LE(w + 130), 0xFFFEu);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w + 132)), "Name.sb3");
  EXPECT_EQ(qk::LoadU32LE(w + 796), 6u);
  EXPECT_EQ(qk::LoadU32LE(w + 804), 1u);
  EXPECT_EQ(qk::LoadU16LE(w + 808), 2024u);
  // The time's eight 16-bit fields run from 808 to 823; the last one, milliseconds 11, sits at
  // 822.
  EXPECT_EQ(qk::LoadU16LE(w + 822), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w + 824)), "V1.2");
  EXPECT_EQ(qk::LoadU32LE(w + 836 + 12), 22u);  // TMModel
  EXPECT_EQ(w[836 + 56], 0x02);                 // MAC
  EXPECT_EQ(w[836 + 61], 0x66);
  EXPECT_EQ(qk::LoadU32LE(w + 904 + 4), 3u);
  EXPECT_EQ(qk::LoadU32LE(w + 916 + 12), Ip(8, 8, 4, 4));
  EXPECT_EQ(qk::LoadU32LE(w + 916 + 28), 1u);

  // Decoding the written bytes gives back an equal record; systemVer, which equality ignores, is
  // checked on its own.
  CRaptInfo back;
  DecodeRecord(w, &back);
  EXPECT_TRUE(back == r);
  EXPECT_STREQ(back.GetSystemVer(), "V1.2");

  // A damaged record cannot make a text run past its field.
  std::memset(w + 4, 'x', 64);
  std::memset(w + 132, 'y', 260);
  // With no zero inside their fields, the 64-byte nickname decodes to 63 characters and the
  // 260-byte name to 259.
  DecodeRecord(w, &back);
  EXPECT_EQ(std::strlen(back.GetNickname()), 63u);
  CAPPInfo damaged;
  back.GetNewInfo(&damaged);
  EXPECT_EQ(std::strlen(damaged.GetFilename()), 259u);
}

}  // namespace
