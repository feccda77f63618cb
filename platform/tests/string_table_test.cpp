/*
 * Tests the string helpers. These are a process-wide table from numeric ids to texts, `Printf`
 * into a `std::string`, `FormatPositional` with numbered %N inserts, and `StrftimeMsvc` with a '#'
 * flag. The table tests use ids from kBase up, so they don't clash with other registrations. The
 * time tests build `std::tm` values by hand and, over many days, compare common conversions with
 * `std::strftime`.
 */
#include "platform/string_table.h"

#include <gtest/gtest.h>

#include <thread>

namespace qk::strings {
namespace {

// Ids far above the suite's own, so registrations here never collide.
constexpr uint32_t kBase = 0xF0000000u;

// An id that was never registered loads as an empty string.
TEST(StringTableTest, UnknownIdIsEmpty) { EXPECT_EQ(Load(kBase + 999), ""); }

TEST(StringTableTest, TextsAreByteExact) {
  // Full-width tilde, half-width katakana, trailing blanks, a misspelling.
  const char* text = "\xEF\xBD\x9E\xEF\xBD\xB6\xEF\xBE\x9E\xEF\xBE\x85 Recieve  ";
  // Texts are stored byte-for-byte, with no trimming of trailing blanks and no re-encoding.
  Register({{kBase + 1, text}, {kBase + 2, "\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0"
                                           "\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF"}});
  EXPECT_EQ(Load(kBase + 1), text);
  EXPECT_EQ(Load(kBase + 2), "ＭＳ Ｐゴシック");
}

TEST(StringTableTest, LaterRegistrationReplaces) {
  // The array-and-count form accepts a null text, which later loads as an empty string.
  const Entry first[] = {{kBase + 10, "old"}, {kBase + 11, nullptr}};
  Register(first, 2);
  EXPECT_EQ(Load(kBase + 10), "old");
  EXPECT_EQ(Load(kBase + 11), "");
  // Registering an id again replaces its earlier text.
  Register({{kBase + 10, "new"}});
  EXPECT_EQ(Load(kBase + 10), "new");
}

TEST(StringTableTest, ConcurrentRegisterAndLoad) {
  std::thread writer([] {
    for (uint32_t i = 0; i < 2000; ++i) Register({{kBase + 100 + i % 50, "v"}});
  });
  for (int i = 0; i < 2000; ++i) {
    std::string s = Load(kBase + 100 + i % 50);
    // A reader running during registration sees either nothing yet or the complete text.
    EXPECT_TRUE(s.empty() || s == "v");
  }
  writer.join();
  // The last id used is kBase + 100 + 49, which is registered once the writer finishes.
  EXPECT_EQ(Load(kBase + 149), "v");
}

TEST(PrintfTest, Formats) {
  EXPECT_EQ(Printf("%s:%d\r\n", "10.0.0.1", 65002), "10.0.0.1:65002\r\n");
  EXPECT_EQ(Printf("%05d|%-3s|%x", 42, "a", 255u), "00042|a  |ff");
  EXPECT_EQ(Printf("%s", ""), "");
}

TEST(PrintfTest, AnyLength) {
  // 100000 bytes is far more than any small buffer, so the result has to grow to the full 100002
  // bytes.
  std::string big(100000, 'x');
  std::string out = Printf("<%s>", big.c_str());
  EXPECT_EQ(out.size(), big.size() + 2);
  EXPECT_EQ(out, "<" + big + ">");
  std::string edge(255, 'y');  // around the small buffer's size
  EXPECT_EQ(Printf("%s", edge.c_str()), edge);
  // The 255 y's plus "!" make 256 bytes, just past the 255 case.
  EXPECT_EQ(Printf("%s!", edge.c_str()), edge + "!");
}

TEST(FormatPositionalTest, InsertsByNumber) {
  // Inserts count from 1 and may appear in any order or more than once.
  EXPECT_EQ(FormatPositional("%2 then %1", {"a", "b"}), "b then a");
  EXPECT_EQ(FormatPositional("%1%1", {"x"}), "xx");
  EXPECT_EQ(FormatPositional("no inserts", {}), "no inserts");
}

TEST(FormatPositionalTest, MissingArgumentsAreEmpty) {
  // An insert with no matching argument becomes empty text.
  EXPECT_EQ(FormatPositional("[%1][%3]", {"a"}), "[a][]");
  EXPECT_EQ(FormatPositional("[%99]", {}), "[]");
}

TEST(FormatPositionalTest, TwoDigitsAtMost) {
  std::vector<std::string> args;
  for (int i = 1; i <= 12; ++i) args.push_back("a" + std::to_string(i));
  // At most two digits are read, so %100 is insert 10 followed by "0": "a10" + "0" gives "a100".
  EXPECT_EQ(FormatPositional("%12|%10|%100", args), "a12|a10|a100");
  EXPECT_EQ(FormatPositional("%1 2", args), "a1 2");
}

TEST(FormatPositionalTest, PercentSignsAndOddText) {
  // "%%" gives a single '%'. A lone '%', or a '%' followed by 0 or a letter, stays as text.
  EXPECT_EQ(FormatPositional("100%% %1", {"done"}), "100% done");
  EXPECT_EQ(FormatPositional("%", {}), "%");
  EXPECT_EQ(FormatPositional("50%", {}), "50%");
  EXPECT_EQ(FormatPositional("%0 %a %", {"x"}), "%0 %a %");
  // The escaped percent is not read again as the start of an insert.
  EXPECT_EQ(FormatPositional("%%1", {"x"}), "%1");
  // A printf spec after an insert is not supported: kept as text.
  EXPECT_EQ(FormatPositional("%1!d!", {"7"}), "7!d!");
  EXPECT_EQ(FormatPositional("ファイル%1を", {"Ａ"}), "ファイルＡを");
}

// Fills the fields directly, with no normalizing. Month and year are converted to their `std::tm`
// offsets, and the caller supplies the weekday and the day of the year.
std::tm MakeTm(int y, int mon, int d, int h, int mi, int s, int wday, int yday) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_wday = wday;
  tm.tm_yday = yday;
  tm.tm_isdst = 0;
  return tm;
}

TEST(StrftimeMsvcTest, StandardConversions) {
  std::tm tm = MakeTm(2009, 1, 5, 7, 3, 9, 1, 4);  // Monday 5 January 2009
  EXPECT_EQ(StrftimeMsvc("%Y/%m/%d", tm), "2009/01/05");
  EXPECT_EQ(StrftimeMsvc("%H:%M:%S", tm), "07:03:09");
  // %j is tm_yday + 1 with three digits, so yday 4 prints as 005.
  EXPECT_EQ(StrftimeMsvc("%y %j %I %p %w", tm), "09 005 07 AM 1");
  EXPECT_EQ(StrftimeMsvc("%a %A %b %B", tm), "Mon Monday Jan January");
  // %c is the %x date and the %X time joined by a space.
  EXPECT_EQ(StrftimeMsvc("%c|%x|%X", tm), "01/05/09 07:03:09|01/05/09|07:03:09");
  EXPECT_EQ(StrftimeMsvc("100%%", tm), "100%");
}

TEST(StrftimeMsvcTest, HashFlagRemovesLeadingZeros) {
  std::tm tm = MakeTm(2009, 1, 5, 7, 3, 9, 1, 4);
  // '#' drops leading zeros from numeric fields.
  EXPECT_EQ(StrftimeMsvc("%#m/%#d", tm), "1/5");
  EXPECT_EQ(StrftimeMsvc("%#H:%#M:%#S", tm), "7:3:9");
  EXPECT_EQ(StrftimeMsvc("%#j %#I %#y %#Y", tm), "5 7 9 2009");
  // For %c and %x the flag picks the long form.
  EXPECT_EQ(StrftimeMsvc("%#x", tm), "Monday, January 05, 2009");
  EXPECT_EQ(StrftimeMsvc("%#c", tm), "Monday, January 05, 2009 07:03:09");
  // The flag means nothing to names and is dropped.
  EXPECT_EQ(StrftimeMsvc("%#a %#B %#p", tm), "Mon January AM");
}

TEST(StrftimeMsvcTest, UnknownConversionsAreKept) {
  std::tm tm = MakeTm(2009, 1, 5, 7, 3, 9, 1, 4);
  // An unknown conversion is copied as written, including its '#', and so is a lone trailing '%'.
  EXPECT_EQ(StrftimeMsvc("%Q %#Q %", tm), "%Q %#Q %");
  EXPECT_EQ(StrftimeMsvc("end %#", tm), "end %#");
}

TEST(StrftimeMsvcTest, HashFlagOnTwoDigitValuesChangesNothing) {
  std::tm tm = MakeTm(2024, 12, 31, 23, 59, 58, 2, 365);
  // Day of year 365 prints as 366, and values that already have two digits are unchanged.
  EXPECT_EQ(StrftimeMsvc("%#m/%#d %#H:%#M:%#S %#j", tm), "12/31 23:59:58 366");
  EXPECT_EQ(StrftimeMsvc("%Y/%m/%d", tm), "2024/12/31");
}

TEST(StrftimeMsvcTest, TwelveHourClock) {
  std::tm tm = MakeTm(2009, 1, 5, 0, 0, 0, 1, 4);
  // Hour 0 shows as 12 AM, 12 as 12 PM and 13 as 01 PM.
  EXPECT_EQ(StrftimeMsvc("%I %p", tm), "12 AM");
  tm.tm_hour = 12;
  EXPECT_EQ(StrftimeMsvc("%I %p", tm), "12 PM");
  tm.tm_hour = 13;
  EXPECT_EQ(StrftimeMsvc("%I %#I %p", tm), "01 1 PM");
}

TEST(StrftimeMsvcTest, LogLineFormats) {
  std::tm tm = MakeTm(2026, 3, 7, 9, 5, 1, 6, 65);
  EXPECT_EQ(StrftimeMsvc("%Y/%m/%d\t%H:%M:%S", tm), "2026/03/07\t09:05:01");
  EXPECT_EQ(StrftimeMsvc("%Y%m%d%H%M%S", tm), "20260307090501");
  // Non-ASCII text between conversions passes through unchanged.
  EXPECT_EQ(StrftimeMsvc("%#m月%#d日", tm), "3月7日");
}

// Every conversion that the C locale of glibc formats the same way, over
// many days, compared with the C library.
TEST(StrftimeMsvcTest, AgreesWithTheCLibraryOnCommonConversions) {
  const char* conversions[] = {"%a", "%A", "%b", "%B", "%C", "%d", "%D", "%e", "%F", "%g",
                               "%G", "%h", "%H", "%I", "%j", "%m", "%M", "%n", "%p", "%r",
                               "%R", "%S", "%t", "%T", "%u", "%U", "%V", "%w", "%W", "%x",
                               "%X", "%y", "%Y", "%%"};
  // Steps three days plus 3721 seconds (1 h 2 min 1 s), so the time of day and the weekday shift
  // from sample to sample.
  for (time_t t = -2208988800LL; t < 4102444800LL; t += 86400LL * 3 + 3721) {
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&t, &tm), nullptr);
    for (const char* c : conversions) {
      char buf[128];
      std::size_t n = std::strftime(buf, sizeof buf, c, &tm);
      // Each conversion must produce exactly the bytes that `std::strftime` gives for the same
      // `std::tm`.
      ASSERT_EQ(StrftimeMsvc(c, tm), std::string(buf, n)) << c << " at " << t;
    }
  }
}

TEST(StrftimeMsvcTest, OutOfRangeFieldsDoNotCrash) {
  std::tm tm{};
  tm.tm_mon = 99;
  tm.tm_wday = -3;
  tm.tm_yday = INT32_MAX;
  tm.tm_year = INT32_MAX;
  tm.tm_mday = INT32_MIN;
  tm.tm_hour = INT32_MIN;
  std::string s = StrftimeMsvc("%a%A%b%B%c%C%d%D%e%F%g%G%h%H%I%j%m%M%p%r%R%S%T%u%U%V%w%W%x%X%y%Y", tm);
  EXPECT_FALSE(s.empty());
  // Out-of-range month and weekday indexes print '?' instead of reading outside the name tables.
  EXPECT_NE(s.find('?'), std::string::npos);  // names out of range
}

TEST(StrftimeMsvcTest, TextAroundIsKeptByteExact) {
  std::tm tm = MakeTm(2009, 1, 5, 7, 3, 9, 1, 4);
  EXPECT_EQ(StrftimeMsvc("", tm), "");
  EXPECT_EQ(StrftimeMsvc("受信 %H時 ｶﾅ  ", tm), "受信 07時 ｶﾅ  ");
  // The whole view is processed, including the embedded NUL. Formatting does not stop at it.
  EXPECT_EQ(StrftimeMsvc(std::string_view("a\0b%d", 6), tm), std::string("a\0b05", 6));
}

}  // namespace
}  // namespace qk::strings
