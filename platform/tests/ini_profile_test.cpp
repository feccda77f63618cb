#include "platform/ini_profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/tempfile.h"

namespace qk::ini {
namespace {

class IniProfileTest : public ::testing::Test {
 protected:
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
  std::string file_ = dir_.path() + "/test.ini";
};

TEST_F(IniProfileTest, MissingFileGivesDefaults) {
  EXPECT_EQ(GetString(file_, "S", "k", "def"), "def");
  EXPECT_EQ(GetInt(file_, "S", "k", 17), 17);
  EXPECT_TRUE(SectionNames(file_).empty());
  EXPECT_TRUE(KeyNames(file_, "S").empty());
}

TEST_F(IniProfileTest, ReadsCaseInsensitiveTrimmedUnquoted) {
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
  Put("[A]\r\nk=v\r\nn=12\r\n");
  EXPECT_EQ(GetString(file_, "A", "k"), "v");
  EXPECT_EQ(GetInt(file_, "A", "n", 0), 12);
}

TEST_F(IniProfileTest, Integers) {
  EXPECT_EQ(ParseProfileInt("42"), 42);
  EXPECT_EQ(ParseProfileInt("  42abc"), 42);
  EXPECT_EQ(ParseProfileInt("-5"), -5);
  EXPECT_EQ(ParseProfileInt("+7"), 7);
  EXPECT_EQ(ParseProfileInt("abc"), 0);
  EXPECT_EQ(ParseProfileInt(""), 0);
  EXPECT_EQ(ParseProfileInt("- 5"), 0);
  EXPECT_EQ(ParseProfileInt("0x10"), 0);
  EXPECT_EQ(ParseProfileInt("4294967297"), 1);
  EXPECT_EQ(ParseProfileInt("2147483648"), INT32_MIN);
  EXPECT_EQ(ParseProfileInt("4294967295"), -1);
  EXPECT_EQ(ParseProfileInt("-2147483649"), INT32_MAX);
  EXPECT_EQ(ParseProfileInt("99999999999999999999999999"), -469762049);
}

TEST_F(IniProfileTest, GetIntUsesDefaultOnlyWhenMissingOrEmpty) {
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
  ASSERT_TRUE(DeleteKey(file_, "a", "X"));
  EXPECT_EQ(Text(), "[A]\ny=2\n[B]\nz=3\n[C]\nw=4\n");
  ASSERT_TRUE(DeleteSection(file_, "b"));
  EXPECT_EQ(Text(), "[A]\ny=2\n[C]\nw=4\n");
  EXPECT_TRUE(DeleteKey(file_, "A", "missing"));
  EXPECT_TRUE(DeleteSection(file_, "missing"));
  EXPECT_EQ(Text(), "[A]\ny=2\n[C]\nw=4\n");
}

TEST_F(IniProfileTest, Names) {
  Put("[One]\na=1\nB=2\n;c=3\n[Two]\n[one]\nd=4\n");
  EXPECT_EQ(SectionNames(file_), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(KeyNames(file_, "ONE"), (std::vector<std::string>{"a", "B", "d"}));
}

TEST_F(IniProfileTest, TwoProcessesLoseNothing) {
  constexpr int kWrites = 40;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) ok = WriteString(file_, "Child", "k" + std::to_string(i), "c") && ok;
    ::_exit(ok ? 0 : 1);
  }
  for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(WriteString(file_, "Parent", "k" + std::to_string(i), "p"));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(GetString(file_, "Child", "k" + std::to_string(i)), "c") << i;
    EXPECT_EQ(GetString(file_, "Parent", "k" + std::to_string(i)), "p") << i;
  }
}

}  // namespace
}  // namespace qk::ini
