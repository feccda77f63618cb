/*
 * Tests the ini profile functions. GetString, GetInt and the name listings match section and key
 * names case-insensitively after trimming. WriteString, DeleteKey and DeleteSection take a lock
 * file, rewrite the whole file and keep every line they do not touch. Batch queues writes and
 * lands them in one rewrite at Commit, and Snapshot answers the same lookups for a file path. The
 * cases cover parsing rules, line ends, a byte-order mark, refused text, failures, and concurrent
 * writers in threads and processes.
 */
#include "platform/ini_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/tempfile.h"

namespace qk::ini {
namespace {

class IniProfileTest : public ::testing::Test {
 protected:
  // Writes in binary mode, so CR bytes reach the file exactly as given.
  void Put(const std::string& text) {
    std::ofstream f(file_, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::string Text() const {
    std::ifstream f(file_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  ScopedTempDir dir_;
  // Declared after dir_, so dir_ is built first and its path exists when this initializer runs.
  std::string file_ = dir_.path() + "/test.ini";
};

TEST_F(IniProfileTest, MissingFileGivesDefaults) {
  // A missing file is not an error: lookups give the defaults and the listings are empty.
  EXPECT_EQ(GetString(file_, "S", "k", "def"), "def");
  EXPECT_EQ(GetInt(file_, "S", "k", 17), 17);
  EXPECT_TRUE(SectionNames(file_).empty());
  EXPECT_TRUE(KeyNames(file_, "S").empty());
}

TEST_F(IniProfileTest, ReadsCaseInsensitiveTrimmedUnquoted) {
  // Values are trimmed of spaces and tabs, then one matching pair of surrounding quotes, single or
  // double, is removed with the spaces inside kept; a lone opening quote stays as text.
  Put("[System]\nName = hello world \t\nQuoted=\"  a b \"\nSingle='x'\nHalf=\"x\n"
      "[Other]\nName=other\n");
  EXPECT_EQ(GetString(file_, "system", "NAME"), "hello world");
  EXPECT_EQ(GetString(file_, " SYSTEM ", " name "), "hello world");
  EXPECT_EQ(GetString(file_, "System", "Quoted"), "  a b ");
  EXPECT_EQ(GetString(file_, "System", "Single"), "x");
  EXPECT_EQ(GetString(file_, "System", "Half"), "\"x");
  EXPECT_EQ(GetString(file_, "other", "name"), "other");
  EXPECT_EQ(GetString(file_, "System", "missing", "d"), "d");
  EXPECT_EQ(GetString(file_, "Nowhere", "Name", "d"), "d");
}

TEST_F(IniProfileTest, ReadsCrLf) {
  // The CR of a CRLF goes with the line end, so v reads without a trailing CR and 12 parses.
  Put("[A]\r\nk=v\r\nn=12\r\n");
  EXPECT_EQ(GetString(file_, "A", "k"), "v");
  EXPECT_EQ(GetInt(file_, "A", "n", 0), 12);
}

TEST_F(IniProfileTest, Integers) {
  // Parsing skips leading spaces, takes an optional sign and decimal digits, and stops at the
  // first other character; 0x10 reads the 0 and stops at x.
  EXPECT_EQ(ParseProfileInt("42"), 42);
  EXPECT_EQ(ParseProfileInt("  42abc"), 42);
  EXPECT_EQ(ParseProfileInt("-5"), -5);
  EXPECT_EQ(ParseProfileInt("+7"), 7);
  EXPECT_EQ(ParseProfileInt("abc"), 0);
  EXPECT_EQ(ParseProfileInt(""), 0);
  EXPECT_EQ(ParseProfileInt("- 5"), 0);
  EXPECT_EQ(ParseProfileInt("0x10"), 0);
  // Overflow wraps modulo 2^32 into a signed 32-bit value: 2^32+1 gives 1, 2^31 gives INT32_MIN,
  // and -2147483649 gives INT32_MAX.
  EXPECT_EQ(ParseProfileInt("4294967297"), 1);
  EXPECT_EQ(ParseProfileInt("2147483648"), INT32_MIN);
  EXPECT_EQ(ParseProfileInt("4294967295"), -1);
  EXPECT_EQ(ParseProfileInt("-2147483649"), INT32_MAX);
  EXPECT_EQ(ParseProfileInt("99999999999999999999999999"), -469762049);
}

TEST_F(IniProfileTest, GetIntUsesDefaultOnlyWhenMissingOrEmpty) {
  // Text that is not a number parses as 0, and 30 sec reads as 30.
  Put("[A]\nn= 30 sec\nz=\nw=x\n");
  EXPECT_EQ(GetInt(file_, "A", "n", 5), 30);
  EXPECT_EQ(GetInt(file_, "A", "z", 5), 5);
  EXPECT_EQ(GetInt(file_, "A", "w", 5), 0);
  EXPECT_EQ(GetInt(file_, "A", "none", 5), 5);
}

TEST_F(IniProfileTest, WriteCreatesFileAndReadsBack) {
  ASSERT_TRUE(WriteString(file_, "Sec", "Key", "value"));
  EXPECT_EQ(Text(), "[Sec]\nKey=value\n");
  EXPECT_EQ(GetString(file_, "sec", "key"), "value");
}

TEST_F(IniProfileTest, WriteReplacesInPlaceAndKeepsEverythingElse) {
  // Replacing a value rewrites only its line and keeps the key's spacing, the comments, blank
  // lines and CRLF ends. A new key goes after the section's last entry and before the blank line,
  // and a new section goes at the end.
  Put("; head comment\r\n[A]\r\nx = 1\r\n; note\r\ny=2\r\n\r\n[Unknown]\r\nz=3\r\n");
  ASSERT_TRUE(WriteString(file_, "a", "X", "10"));
  EXPECT_EQ(Text(), "; head comment\r\n[A]\r\nx = 10\r\n; note\r\ny=2\r\n\r\n[Unknown]\r\nz=3\r\n");
  ASSERT_TRUE(WriteString(file_, "A", "new", "n"));
  EXPECT_EQ(Text(),
            "; head comment\r\n[A]\r\nx = 10\r\n; note\r\ny=2\r\nnew=n\r\n\r\n[Unknown]\r\nz=3\r\n");
  ASSERT_TRUE(WriteString(file_, "B", "k", "v"));
  EXPECT_EQ(Text(),
            "; head comment\r\n[A]\r\nx = 10\r\n; note\r\ny=2\r\nnew=n\r\n\r\n[Unknown]\r\nz=3\r\n"
            "[B]\r\nk=v\r\n");
}

TEST_F(IniProfileTest, DeleteKeyAndSection) {
  Put("[A]\nx=1\ny=2\n[B]\nz=3\n[C]\nw=4\n");
  // Deletion also matches names case-insensitively; deleting a missing key or section succeeds and
  // changes nothing.
  ASSERT_TRUE(DeleteKey(file_, "a", "X"));
  EXPECT_EQ(Text(), "[A]\ny=2\n[B]\nz=3\n[C]\nw=4\n");
  ASSERT_TRUE(DeleteSection(file_, "b"));
  EXPECT_EQ(Text(), "[A]\ny=2\n[C]\nw=4\n");
  EXPECT_TRUE(DeleteKey(file_, "A", "missing"));
  EXPECT_TRUE(DeleteSection(file_, "missing"));
  EXPECT_EQ(Text(), "[A]\ny=2\n[C]\nw=4\n");
}

TEST_F(IniProfileTest, Names) {
  // Sections whose names differ only in case are merged, and the listing keeps the first spelling,
  // so [one] adds d to One; a commented line is not a key.
  Put("[One]\na=1\nB=2\n;c=3\n[Two]\n[one]\nd=4\n");
  EXPECT_EQ(SectionNames(file_), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(KeyNames(file_, "ONE"), (std::vector<std::string>{"a", "B", "d"}));
}

TEST_F(IniProfileTest, LineEndsFollowTheFile) {
  // The file's first line end decides what new lines use, so both the new key and the new section
  // get CRLF.
  Put("[A]\r\nx=1\r\n");
  ASSERT_TRUE(WriteString(file_, "A", "y", "2"));
  ASSERT_TRUE(WriteString(file_, "B", "z", "3"));
  EXPECT_EQ(Text(), "[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n");
  Put("[A]\nx=1\r\n");  // the first line end decides; existing ends are kept
  ASSERT_TRUE(WriteString(file_, "A", "y", "2"));
  EXPECT_EQ(Text(), "[A]\nx=1\r\ny=2\n");
}

TEST_F(IniProfileTest, ByteOrderMarkIsSkipped) {
  // The byte-order mark before the first header is skipped on reading and kept on writing.
  Put("\xEF\xBB\xBF[A]\r\nk=v\r\n");
  EXPECT_EQ(GetString(file_, "A", "k"), "v");
  EXPECT_EQ(SectionNames(file_), std::vector<std::string>{"A"});
  ASSERT_TRUE(WriteString(file_, "A", "k", "w"));
  EXPECT_EQ(Text(), "\xEF\xBB\xBF[A]\r\nk=w\r\n");
}

TEST_F(IniProfileTest, LastLineWithoutLineEnd) {
  // A last line without a line end is completed with the file's line end before anything is added;
  // a file with no line end at all, such as [A], gets LF.
  Put("[A]\r\nx=1");
  EXPECT_EQ(GetString(file_, "A", "x"), "1");
  ASSERT_TRUE(WriteString(file_, "A", "y", "2"));
  EXPECT_EQ(Text(), "[A]\r\nx=1\r\ny=2\r\n");
  Put("[A]");
  ASSERT_TRUE(WriteString(file_, "B", "k", "v"));
  EXPECT_EQ(Text(), "[A]\n[B]\nk=v\n");
}

// A write never changes what another key reads back, also when the file
// ends in a lone CR that belongs to the last value.
TEST_F(IniProfileTest, WriteKeepsAValueThatEndsTheFileWithACr) {
  struct Case {
    std::string file;
    std::string section;
    std::string key;
  };
  // Each file ends in a CR that is not followed by LF and belongs to the last value; whatever that
  // key read before an added line, it must read the same after.
  const Case cases[] = {
      {"[]\nk=\r", "", "k"},
      {"[A]\nk=v\r", "A", "k"},
      {"[A]\r\nk=v\r", "A", "k"},
      {"[A]\nk=v\r\r", "A", "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    for (const char* section : {"", "A", "New"}) {
      Put(c.file);
      const std::string before = GetString(file_, c.section, c.key, "<none>");
      ASSERT_TRUE(WriteString(file_, section, "added", "1"));
      EXPECT_EQ(GetString(file_, c.section, c.key, "<none>"), before) << section;
      EXPECT_EQ(GetString(file_, section, "added"), "1") << section;
    }
  }
}

TEST_F(IniProfileTest, EmptyFileAndEmptyValue) {
  // An empty value is written as k= and counts as present, so GetString returns it and not the
  // default.
  Put("");
  EXPECT_EQ(GetString(file_, "A", "k", "d"), "d");
  ASSERT_TRUE(WriteString(file_, "A", "k", ""));
  EXPECT_EQ(Text(), "[A]\nk=\n");
  EXPECT_EQ(GetString(file_, "A", "k", "d"), "");  // present, empty
  EXPECT_EQ(KeyNames(file_, "A"), std::vector<std::string>{"k"});
}

TEST_F(IniProfileTest, HeadersCommentsAndOddLines) {
  // Keys before any header cannot be read even with the empty name, which instead names the []
  // header; a line without '=' or with an empty key is not a key.
  Put("top=0\n[ Spaced ]\na=1\n; b=2\n[broken\nc=3\nno equals sign\n=nameless\n[]\nd=4\n");
  EXPECT_EQ(GetString(file_, "spaced", "a"), "1");
  EXPECT_EQ(GetString(file_, "Spaced", "; b", "d"), "d");  // comment, not a key
  EXPECT_EQ(GetString(file_, "Spaced", "b", "d"), "d");
  // A header without ']' is no header: its keys stay in the section before.
  EXPECT_EQ(GetString(file_, "Spaced", "c"), "3");
  EXPECT_EQ(GetString(file_, "broken", "c", "d"), "d");
  EXPECT_EQ(GetString(file_, "", "top", "d"), "d");  // keys before any section
  EXPECT_EQ(GetString(file_, "", "d"), "4");         // the empty section name
  EXPECT_EQ(GetString(file_, "Spaced", "", "d"), "d");
  EXPECT_EQ(SectionNames(file_), (std::vector<std::string>{"Spaced", ""}));
  EXPECT_EQ(KeyNames(file_, "spaced"), (std::vector<std::string>{"a", "c"}));
}

TEST_F(IniProfileTest, ValueKeepsInnerTextAndOnlyOnePairOfQuotes) {
  Put("[A]\n"
      "a=x ; not a comment\n"
      "b=\"\"quoted twice\"\"\n"
      "c=\"mixed'\n"
      "d=\"\"\n"
      "e=\"\n"
      "f= \t'  inner  ' \t\n"
      "g=a=b\n"
      "h=\xEF\xBD\x9E\xE5\x8F\x97\xE4\xBF\xA1\n");
  // Only a leading ';' makes a comment, so a ';' after '=' stays in the value, and the first '='
  // splits key from value, so g reads a=b.
  EXPECT_EQ(GetString(file_, "A", "a"), "x ; not a comment");
  EXPECT_EQ(GetString(file_, "A", "b"), "\"quoted twice\"");
  EXPECT_EQ(GetString(file_, "A", "c"), "\"mixed'");
  EXPECT_EQ(GetString(file_, "A", "d", "def"), "");
  EXPECT_EQ(GetString(file_, "A", "e"), "\"");
  EXPECT_EQ(GetString(file_, "A", "f"), "  inner  ");
  EXPECT_EQ(GetString(file_, "A", "g"), "a=b");
  EXPECT_EQ(GetString(file_, "A", "h"), "～受信");
}

TEST_F(IniProfileTest, FirstOfDuplicatesWins) {
  // Lookups take the first match across all same-named sections in file order, so k reads 1 and m
  // is found in the later [a].
  Put("[A]\nk=1\nK=2\n[B]\nx=0\n[a]\nk=3\nm=4\n");
  EXPECT_EQ(GetString(file_, "A", "k"), "1");
  EXPECT_EQ(GetString(file_, "A", "m"), "4");  // later sections of the name count too
  ASSERT_TRUE(WriteString(file_, "A", "k", "9"));
  EXPECT_EQ(Text(), "[A]\nk=9\nK=2\n[B]\nx=0\n[a]\nk=3\nm=4\n");
  ASSERT_TRUE(WriteString(file_, "A", "m", "8"));
  EXPECT_EQ(Text(), "[A]\nk=9\nK=2\n[B]\nx=0\n[a]\nk=3\nm=8\n");
  ASSERT_TRUE(WriteString(file_, "A", "n", "7"));  // new keys go to the first
  EXPECT_EQ(Text(), "[A]\nk=9\nK=2\nn=7\n[B]\nx=0\n[a]\nk=3\nm=8\n");
  // Only the first matching line is deleted, so K=2 becomes what k reads.
  ASSERT_TRUE(DeleteKey(file_, "a", "K"));
  EXPECT_EQ(Text(), "[A]\nK=2\nn=7\n[B]\nx=0\n[a]\nk=3\nm=8\n");
  ASSERT_TRUE(DeleteSection(file_, "A"));  // every section of the name
  EXPECT_EQ(Text(), "[B]\nx=0\n");
}

TEST_F(IniProfileTest, NewKeyGoesAfterTheLastEntryOfItsSection) {
  // A new key follows the section's last key line, ahead of the blank lines and comments before
  // the next header; in a section with no keys it goes right after the header.
  Put("[A]\nx=1\n\n; about B\n[B]\ny=2\n");
  ASSERT_TRUE(WriteString(file_, "A", "n", "v"));
  EXPECT_EQ(Text(), "[A]\nx=1\nn=v\n\n; about B\n[B]\ny=2\n");
  Put("[A]\n\n[B]\n");
  ASSERT_TRUE(WriteString(file_, "A", "n", "v"));
  EXPECT_EQ(Text(), "[A]\nn=v\n\n[B]\n");
}

TEST_F(IniProfileTest, ReplaceKeepsTheKeysSpellingAndSpacing) {
  // The new value is written as given and trimmed again on reading, so "  new  " reads back as
  // new.
  Put("[A]\n  Port =\t 10000\nName=\"old\"\n");
  ASSERT_TRUE(WriteString(file_, "a", "PORT", "10001"));
  ASSERT_TRUE(WriteString(file_, "A", "name", "  new  "));
  EXPECT_EQ(Text(), "[A]\n  Port =\t 10001\nName=  new  \n");
  EXPECT_EQ(GetString(file_, "A", "Name"), "new");
  EXPECT_EQ(GetInt(file_, "A", "Port", 0), 10001);
}

TEST_F(IniProfileTest, LongLinesAreIgnoredButKept) {
  // A line longer than the limit is skipped as an entry but copied unchanged when the file is
  // rewritten.
  std::string big(70000, 'v');
  Put("[A]\nlong=" + big + "\nshort=s\n");
  EXPECT_EQ(GetString(file_, "A", "long", "d"), "d");
  EXPECT_EQ(GetString(file_, "A", "short"), "s");
  ASSERT_TRUE(WriteString(file_, "A", "short", "t"));
  EXPECT_EQ(Text(), "[A]\nlong=" + big + "\nshort=t\n");
  std::string fits(64 * 1024 - 6, 'w');  // "k=" + value + "    " is 64 KiB
  Put("[A]\nk=" + fits + "    \n");
  // A line of exactly 64 KiB before its LF still counts as an entry, and its trailing spaces are
  // trimmed from the value.
  EXPECT_EQ(GetString(file_, "A", "k"), fits);
}

TEST_F(IniProfileTest, BinaryJunkIsSafe) {
  std::string junk;
  // Pseudo-random bytes followed by NULs inside a header and a value; the reads only have to
  // return, and a write must still leave a file where k reads v.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
  junk += std::string("\0[A]\0\nk=\0v\n[", 13);
  Put(junk);
  (void)GetString(file_, "A", "k");
  (void)SectionNames(file_);
  (void)KeyNames(file_, "A");
  EXPECT_TRUE(WriteString(file_, "A", "k", "v"));
  EXPECT_EQ(GetString(file_, "A", "k"), "v");
}

TEST_F(IniProfileTest, RefusesNamesAndValuesThatWouldBreakTheFile) {
  Put("[A]\nk=v\n");
  // Refused with EINVAL are an empty key, a key with '=' or a line break, a key starting with '['
  // or ';', and a section with ']' or a line end, since each would be read back as another kind of
  // line.
  const std::pair<std::string, std::string> bad_names[] = {
      {"A", ""}, {"A", "a=b"}, {"A", "a\nb"}, {"A", "[x"}, {"A", ";x"}, {"A]", "k"}, {"A\r\n", "k"}};
  for (const auto& [sec, key] : bad_names) {
    errno = 0;
    EXPECT_FALSE(WriteString(file_, sec, key, "v")) << sec << "/" << key;
    EXPECT_EQ(errno, EINVAL);
  }
  // Values with CR or LF are refused too, and none of the refused writes changes the file.
  EXPECT_FALSE(WriteString(file_, "A", "k", "two\nlines"));
  EXPECT_FALSE(WriteString(file_, "A", "k", "cr\r"));
  EXPECT_EQ(Text(), "[A]\nk=v\n");
}

TEST_F(IniProfileTest, FailedWriteLeavesTheOldFile) {
  Put("[A]\nk=v\n");
  // A folder in place of the lock file makes locking fail, so the write stops before the ini file
  // is touched.
  ASSERT_EQ(::mkdir((file_ + ".lock").c_str(), 0700), 0);  // the lock cannot be opened
  errno = 0;
  EXPECT_FALSE(WriteString(file_, "A", "k", "w"));
  EXPECT_NE(errno, 0);
  EXPECT_EQ(Text(), "[A]\nk=v\n");

  errno = 0;
  EXPECT_FALSE(WriteString(dir_.path() + "/missing/x.ini", "A", "k", "v"));
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(::mkdir((dir_.path() + "/adir").c_str(), 0700), 0);  // the file is a folder
  EXPECT_FALSE(WriteString(dir_.path() + "/adir", "A", "k", "v"));
  EXPECT_EQ(GetString(dir_.path() + "/adir", "A", "k", "d"), "d");
}

TEST_F(IniProfileTest, NoTempFilesAreLeft) {
  // Only the ini file and its lock remain; the lock file is left in place after each write.
  ASSERT_TRUE(WriteString(file_, "A", "k", "v"));
  ASSERT_TRUE(WriteString(file_, "A", "k", "w"));
  ASSERT_TRUE(DeleteKey(file_, "A", "k"));
  std::vector<std::string> names;
  for (auto* d = ::opendir(dir_.path().c_str()); d;) {
    dirent* e = ::readdir(d);
    if (!e) {
      ::closedir(d);
      break;
    }
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"test.ini", "test.ini.lock"}));
}

TEST_F(IniProfileTest, KeepsModeAndSymlink) {
  Put("[A]\nk=v\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  std::string link = dir_.path() + "/link.ini";
  // Writing through a symlink rewrites the file it points to, so the link stays a link and the
  // target keeps mode 0640.
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteString(link, "A", "k", "w"));
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Text(), "[A]\nk=w\n");
}

TEST_F(IniProfileTest, NewFileModeFollowsTheUmask) {
  // With umask 022 a new file comes out 0644, so its mode follows the umask.
  mode_t old = ::umask(022);
  ASSERT_TRUE(WriteString(file_, "A", "k", "v"));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A write that would give the same text does nothing, and the unchanged inode shows the file was
// not replaced.
TEST_F(IniProfileTest, UnchangedWriteDoesNotTouchTheFile) {
  Put("[A]\nk=v\n");
  struct stat before, after;
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  ASSERT_TRUE(WriteString(file_, "A", "k", "v"));
  ASSERT_TRUE(DeleteKey(file_, "A", "none"));
  ASSERT_TRUE(DeleteSection(file_, "none"));
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(IniProfileTest, DeleteKeyKeepsTheSectionAndItsComments) {
  Put("[A]\r\n; about k\r\nk=1\r\n[B]\r\n; about B\r\nb=1\r\n\r\n[C]\r\n");
  // Deleting a key keeps its section's header and comments even when the section is left empty;
  // DeleteSection removes everything up to the next header, comments and blank lines included.
  ASSERT_TRUE(DeleteKey(file_, "A", "k"));
  EXPECT_EQ(Text(), "[A]\r\n; about k\r\n[B]\r\n; about B\r\nb=1\r\n\r\n[C]\r\n");
  EXPECT_EQ(SectionNames(file_), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_TRUE(DeleteSection(file_, "B"));
  EXPECT_EQ(Text(), "[A]\r\n; about k\r\n[C]\r\n");
  ASSERT_TRUE(DeleteSection(file_, "c"));
  ASSERT_TRUE(DeleteSection(file_, "a"));
  EXPECT_EQ(Text(), "");
  // A file that does not exist has nothing to delete, so DeleteKey succeeds.
  EXPECT_TRUE(DeleteKey(dir_.path() + "/none.ini", "A", "k"));  // nothing to delete
}

// Writers in two processes, into one section and into their own: every key
// of both survives.
TEST_F(IniProfileTest, TwoProcessesLoseNothing) {
  // Each process makes 120 writes, into its own section and the shared one; without the lock
  // across processes, one side's rewrite would drop the other's keys.
  constexpr int kWrites = 60;
  Put("; shared\n[Both]\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) {
      // WriteString is called first, so a failure does not stop the later writes; ok only
      // remembers it.
      ok = WriteString(file_, "Child", "k" + std::to_string(i), "c") && ok;
      ok = WriteString(file_, "Both", "c" + std::to_string(i), std::to_string(i)) && ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(WriteString(file_, "Parent", "k" + std::to_string(i), "p"));
    EXPECT_TRUE(WriteString(file_, "Both", "p" + std::to_string(i), std::to_string(i)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(GetString(file_, "Child", "k" + std::to_string(i)), "c") << i;
    EXPECT_EQ(GetString(file_, "Parent", "k" + std::to_string(i)), "p") << i;
    EXPECT_EQ(GetInt(file_, "Both", "c" + std::to_string(i), -1), i);
    EXPECT_EQ(GetInt(file_, "Both", "p" + std::to_string(i), -1), i);
  }
  EXPECT_EQ(KeyNames(file_, "Both").size(), 2u * kWrites);
  EXPECT_EQ(Text().rfind("; shared\n[Both]\n", 0), 0u);
}

TEST_F(IniProfileTest, ThreadsLoseNothingAndReadersSeeWholeFiles) {
  ASSERT_TRUE(WriteString(file_, "Fixed", "marker", "here"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  // A reader polls a key that never changes while four threads write; reading a half-written or
  // missing file would give the wrong value.
  std::thread reader([&] {
    while (!stop) {
      if (GetString(file_, "Fixed", "marker") != "here") ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        WriteString(file_, "T" + std::to_string(t), "k" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(KeyNames(file_, "T" + std::to_string(t)).size(), 30u) << t;
  }
}

// A batch lands exactly what the same writes one by one would, in one
// replacement of the file.
TEST_F(IniProfileTest, BatchWritesEqualSingleWrites) {
  // The start text mixes CRLF, a second [main] in other case, quoted values, a comment before a
  // header and a last line without a line end, so the batch must follow every placement rule the
  // single writes do.
  const std::string start =
      "; settings\r\n[Main]\r\nA=1\r\n\r\n; comment kept with the next section\r\n[Other]\r\nb = \"q\"\r\n"
      "[main]\r\nA=shadowed\r\nZ=z\r\n[Recent File List]\r\nFile1=x\r\nNoEnd=1";
  struct W {
    const char *s, *k, *v;
  };
  // The writes hit existing keys in either spelling, keys that live only in the later [main], new
  // sections and an empty value; x is written twice as x and X, and the later value must win.
  const std::vector<W> writes = {
      {"Main", "A", "2"},   {"Main", "New1", "n1"}, {"Fresh", "x", "1"}, {"OTHER", "B", "b"},
      {"main", "new1", "n2"}, {"Main", "z", "zz"},  {"Fresh", "y", ""},  {"Last", "k", "v"},
      {"Main", "New2", "n3"}, {"Fresh", "X", "3"},
  };
  Put(start);
  for (const W& w : writes) ASSERT_TRUE(WriteString(file_, w.s, w.k, w.v));
  const std::string one_by_one = Text();

  Put(start);
  struct stat before;
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  Batch batch(file_);
  for (const W& w : writes) ASSERT_TRUE(batch.WriteString(w.s, w.k, w.v));
  EXPECT_EQ(batch.pending(), writes.size());
  EXPECT_EQ(Text(), start) << "nothing lands before the commit";
  // Passing 0600 does not change an existing file's mode; after the commit the queue is empty, so
  // a second Commit has nothing to write.
  ASSERT_TRUE(batch.Commit(0600));
  EXPECT_EQ(Text(), one_by_one);
  struct stat after;
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777) << "an existing file keeps its mode";
  EXPECT_EQ(batch.pending(), 0u);
  EXPECT_TRUE(batch.Commit()) << "nothing to write";

  // Snapshot uses the single-call rules: trimmed, case-insensitive names, the first match across
  // duplicate sections, unquoting, and the default for an empty value in GetInt.
  Snapshot snap(file_);
  ASSERT_TRUE(snap.ok());
  for (const char* k : {"A", "New1", "Z", "New2", "missing"})
    EXPECT_EQ(snap.GetString(" main ", k, "<d>"), GetString(file_, "Main", k, "<d>")) << k;
  EXPECT_EQ(snap.GetString("other", "b"), "b");
  EXPECT_EQ(snap.GetInt("Fresh", "x", 9), 3);
  EXPECT_EQ(snap.GetInt("Fresh", "y", 9), 9) << "an empty value reads as the default, as GetInt does";
  EXPECT_EQ(snap.GetString("Recent File List", "NoEnd"), "1");
}

TEST_F(IniProfileTest, BatchCreatesWithTheGivenModeAndRefusesBadText) {
  Batch batch(file_);
  // Refused writes are not counted by pending, yet the batch remembers them: Commit then fails
  // with EINVAL and writes nothing.
  EXPECT_FALSE(batch.WriteString("S", "k", "two\nlines"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(batch.WriteString("S", "a=b", "v"));
  EXPECT_TRUE(batch.WriteInt("S", "n", -5));
  EXPECT_EQ(batch.pending(), 1u);
  EXPECT_FALSE(batch.Commit(0660)) << "all or nothing";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Text(), "");
  // The write is given again after the failed Commit, and the next Commit succeeds.
  EXPECT_TRUE(batch.WriteInt("S", "n", -5));
  ASSERT_TRUE(batch.Commit(0660));
  EXPECT_EQ(Text(), "[S]\nn=-5\n");
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "exactly, whatever the umask";

  Batch lost(dir_.path() + "/missing/x.ini");
  ASSERT_TRUE(lost.WriteString("S", "k", "v"));
  // Commit fails because the file's folder is missing, yet a Snapshot of that path is still usable
  // and gives defaults.
  EXPECT_FALSE(lost.Commit());
  Snapshot none(dir_.path() + "/missing/x.ini");
  EXPECT_TRUE(none.ok()) << "a missing file reads as empty";
  EXPECT_EQ(none.GetInt("S", "k", 4), 4);
}

}  // namespace
}  // namespace qk::ini
