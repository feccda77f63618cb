/*
 * Checks the single-entry zip code: ZipCreate deflates one file into an archive of one local
 * header, the data, one central header and an end record, and ZipExtract reads such an archive
 * back. Tests pin the exact header bytes, the packed DOS time and date, how entry names are chosen
 * and converted, the order in which argument checks fail, and that failed runs leave no output.
 * ZipExtractTest builds one good archive in SetUp, and its tests copy it, edit fields at fixed
 * offsets, and expect kBadArchive. Where python3's zipfile or unzip is installed, they also check
 * the archives and write some for ZipExtract to read.
 */
#include "commcore/fileservice/zip_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "platform/byte_fields.h"
#include "commcore/fileservice/tests/test_folder.h"
#include "platform/tempfile.h"

using namespace zip_code;

namespace {

using qktest::ReadAll;
using qktest::WriteAll;
using qktest::Exists;

// Half text, half noise, so both compressible and incompressible blocks occur.
std::string Payload(std::size_t n, unsigned seed = 1) {
  // The seed fixes the noise, so a given size always yields the same payload and a failure can be
  // reproduced.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Blocks of 4096 bytes alternate: block 0 repeats 'A'..'W' (23 letters), block 1 is random, and
  // so on; index 5000 falls in block 1 and is random.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = (i / 4096) % 2 ? static_cast<char>(rng()) : static_cast<char>('A' + i % 23);
  return s;
}

// Standard CRC-32 via zlib, started from zlib's initial value, the same way ZipCreate and
// ReadEntryData compute it.
uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Decodes a raw deflate stream (negative window bits: no zlib header or trailer), which is how
// ZipCreate stores entry data.
std::string RawInflate(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appends whatever this pass produced, including the last pass that returns Z_STREAM_END.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Any result other than Z_STREAM_END (a truncated or broken stream) fails the test.
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// std::system returns 0 only if python3 runs and can import zipfile.
bool HavePython() { return std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0; }

class ZipTest : public qktest::FolderTest {
 protected:
  ZipTest() : FolderTest("zipt") {}
};

TEST_F(ZipTest, RoundTripsWithByteExactHeaders) {
  // 65535, 65536 and 65537 straddle the 65536-byte read block of ZipCreate; at exactly 65536 the
  // second read returns 0 bytes and ends the stream.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(size);
    const std::string data = Payload(size, static_cast<unsigned>(size));
    const std::string src = P("data.bin"), arc = P("data.zip");
    WriteAll(src, data);
    // Flags 1 lets each loop pass replace the archive left by the previous size.
    ASSERT_EQ(ZipCreate(1, src.c_str(), arc.c_str(), 1, nullptr), kOk);

    struct stat st;
    ASSERT_EQ(::stat(src.c_str(), &st), 0);
    std::tm lt{};
    // The expected DOS stamp comes from the source's mtime in local time, as ZipCreate derives it.
    localtime_r(&st.st_mtime, &lt);

    const std::string z = ReadAll(arc);
    const std::string name = "data.bin";
    const std::size_t n = name.size();
    // One entry without extra fields or comments makes the archive 30 + n + csize + 46 + n + 22
    // bytes; with n = 8, a 1000-byte archive has csize 886.
    ASSERT_GE(z.size(), 30 + 46 + 22 + 2 * n);
    const uint32_t csize = static_cast<uint32_t>(z.size() - 30 - 46 - 22 - 2 * n);
    qk::ByteReader r(z);
    EXPECT_EQ(r.Bytes(4), std::string("PK\x03\x04", 4));
    // Version needed 20, then flags 0 and method 8 (deflate).
    EXPECT_EQ(r.U16LE(), 20);
    EXPECT_EQ(r.U16LE(), 0);
    EXPECT_EQ(r.U16LE(), 8);
    EXPECT_EQ(r.U16LE(), DosTime(lt));
    EXPECT_EQ(r.U16LE(), DosDate(lt));
    EXPECT_EQ(r.U32LE(), Crc(data));
    EXPECT_EQ(r.U32LE(), csize);
    EXPECT_EQ(r.U32LE(), size);
    EXPECT_EQ(r.U16LE(), n);
    EXPECT_EQ(r.U16LE(), 0);
    EXPECT_EQ(r.Bytes(n), name);
    EXPECT_EQ(RawInflate(r.Bytes(csize)), data);
    // Central header: the local fields again, then zeros and the name.
    EXPECT_EQ(r.Bytes(4), std::string("PK\x01\x02", 4));
    EXPECT_EQ(r.U16LE(), 20);
    EXPECT_EQ(r.U16LE(), 20);
    // Local-header bytes 6..27 (flags, method, time, date, CRC, both sizes, name length) must
    // reappear unchanged in the central header.
    EXPECT_EQ(r.Bytes(22), z.substr(6, 22));              // flags .. name length
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.U16LE(), 0);  // extra, comment, disk, internal
    EXPECT_EQ(r.U32LE(), 0u);
    // The local-header offset is 0 because the only entry starts the file.
    EXPECT_EQ(r.U32LE(), 0u);
    EXPECT_EQ(r.Bytes(n), name);
    // End record.
    EXPECT_EQ(r.Bytes(4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(r.U16LE(), 0);
    EXPECT_EQ(r.U16LE(), 0);
    // Disk numbers are 0; one entry on this disk and one in total.
    EXPECT_EQ(r.U16LE(), 1);
    EXPECT_EQ(r.U16LE(), 1);
    // Central directory size, then its offset, which is where the local header and data end.
    EXPECT_EQ(r.U32LE(), 46 + n);
    EXPECT_EQ(r.U32LE(), 30 + n + csize);
    EXPECT_EQ(r.U16LE(), 0);
    // ok() turns false if any read ran past the end of the archive.
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    if (size == 0) {
      EXPECT_EQ(csize, 2u);  // only the final empty block
    }

    std::string out = P("out.bin");
    // Mode 2 writes to the caller's name; flags 1 is needed because out.bin remains from the
    // previous size.
    ASSERT_EQ(ZipExtract(2, arc.c_str(), &out, 1), kOk);
    EXPECT_EQ(ReadAll(out), data);

    // testzip() returns None only when every stored CRC matches the decoded data.
    if (HavePython()) {
      std::string cmd =
          "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
          "assert z.testzip() is None; assert z.read('data.bin')==open(sys.argv[2],'rb').read()\" "
          "'" +
          arc + "' '" + src + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // unzip -t decodes and verifies the archive without writing files; this check is skipped when
    // unzip is absent.
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
      std::string cmd = "unzip -tqq '" + arc + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
  }
}

TEST_F(ZipTest, DosTimeKeepsHourAndMinuteOnly) {
  const std::string src = P("t.txt"), arc = P("t.zip");
  WriteAll(src, "x");
  std::tm lt{};
  lt.tm_year = 2021 - 1900;
  lt.tm_mon = 4;
  lt.tm_mday = 6;
  lt.tm_hour = 12;
  lt.tm_min = 34;
  lt.tm_sec = 56;
  // tm_isdst -1 lets mktime decide on daylight saving, so the local time read back is 12:34:56.
  lt.tm_isdst = -1;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = mktime(&lt);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), ts, 0), 0);
  ASSERT_EQ(ZipCreate(2, src.c_str(), arc.c_str(), 0, nullptr), kOk);
  const std::string z = ReadAll(arc);
  // 12 * 2048 + 34 * 32 = 24576 + 1088 = 25664; the 56 seconds leave no trace because DosTime
  // packs only hour and minute.
  EXPECT_EQ(qk::LoadU16LE(reinterpret_cast<const uint8_t*>(z.data()) + 10), 25664);
  // tm_mon 4 is May, stored as month 5: 41 * 512 + 160 + 6 = 21158.
  EXPECT_EQ(qk::LoadU16LE(reinterpret_cast<const uint8_t*>(z.data()) + 12),
            (2021 - 1980) * 512 + 5 * 32 + 6);
}

TEST_F(ZipTest, StoresTheLastComponentOfTheEntryName) {
  const std::string src = P("s.txt");
  WriteAll(src, "hello");
  struct Case {
    const char* entry;
    std::string stored;
  } cases[] = {
      {"dir\\sub\\name.txt", "name.txt"},
      {"\x95\x5C.txt", "\x95\x5C.txt"},  // trail byte 0x5C is not a separator
      {"a\\\x95\x5C\\b.txt", "b.txt"},
      {"a/b.txt", "a/b.txt"},  // only '\' separates
      {"", "s.txt"},           // empty: the source's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string arc = P("e.zip");
    // Flags 1 lets every case rewrite e.zip.
    ASSERT_EQ(ZipCreate(1, src.c_str(), arc.c_str(), 1, c.entry), kOk);
    const std::string z = ReadAll(arc);
    // The name begins at offset 30, straight after the fixed local header, and its length sits at
    // offset 26.
    EXPECT_EQ(z.substr(30, c.stored.size()), c.stored);
    EXPECT_EQ(qk::LoadU16LE(reinterpret_cast<const uint8_t*>(z.data()) + 26), c.stored.size());
  }
  // A UTF-8 source name is stored in CP932.
  const std::string jp = P("\xe8\xa1\xa8.txt");  // "表.txt"
  WriteAll(jp, "x");
  const std::string arc = P("jp.zip");
  ASSERT_EQ(ZipCreate(1, jp.c_str(), arc.c_str(), 1, nullptr), kOk);
  EXPECT_EQ(ReadAll(arc).substr(30, 6), "\x95\x5C.txt");
  std::string out;
  ::unlink(jp.c_str());
  // Mode 1 with flags 0 writes beside the archive under the stored name converted back; the source
  // was unlinked so flags 0 does not meet kExists.
  ASSERT_EQ(ZipExtract(1, arc.c_str(), &out, 0), kOk);
  // The output string is filled in with the path actually written.
  EXPECT_EQ(out, jp);
  EXPECT_EQ(ReadAll(jp), "x");
}

TEST_F(ZipTest, CreateArgumentChecksInOrder) {
  const std::string src = P("src.txt"), arc = P("a.zip"), existing = P("old.zip");
  WriteAll(src, "data");
  WriteAll(existing, "keep me");
  ::mkdir(P("folder").c_str(), 0700);
  // 256 characters is one more than the 255 the name check allows.
  const std::string longname = P(std::string(256, 'x'));
  const std::string folder = P("folder"), missing = P("missing.txt");
  const std::string nodir = P("nodir/a.zip"), long_entry(256, 'e');
  struct Case {
    int mode;
    const char* src;
    const char* arc;
    unsigned flags;
    const char* entry;
    int16_t want;
  } cases[] = {
      {0, nullptr, nullptr, 7, nullptr, kBadMode},
      {3, src.c_str(), arc.c_str(), 0, nullptr, kBadMode},
      {1, nullptr, nullptr, 7, nullptr, kNoFirstPath},
      {1, src.c_str(), nullptr, 7, nullptr, kNoSecondPath},
      {1, src.c_str(), arc.c_str(), 2, nullptr, kBadFlags},
      {1, "", arc.c_str(), 0, nullptr, kBadName},
      {1, "ab:c", arc.c_str(), 0, nullptr, kBadName},
      {1, missing.c_str(), longname.c_str(), 0, nullptr, kBadName},
      {1, missing.c_str(), "ab:c.zip", 0, nullptr, kBadName},
      {1, missing.c_str(), arc.c_str(), 0, nullptr, kNotExist},
      {1, folder.c_str(), arc.c_str(), 0, nullptr, kBadName},
      {1, src.c_str(), existing.c_str(), 0, nullptr, kExists},
      {1, src.c_str(), arc.c_str(), 0, "ab:c", kBadEntryName},
      {1, src.c_str(), arc.c_str(), 0, long_entry.c_str(), kBadEntryName},
      {1, src.c_str(), arc.c_str(), 0, "dir\\", kBadEntryName},  // names a folder, no file
      {1, src.c_str(), nodir.c_str(), 0, nullptr, kOpenFailed},
  };
  // Cases are ordered so each fails at the earliest check it reaches: mode, null source, null
  // archive, flags, name forms, source existence and type, existing archive, entry name, and last
  // opening the output; a missing source with a 256-byte archive name therefore yields kBadName,
  // not kNotExist.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.want << " " << (c.src ? c.src : "(null)"));
    EXPECT_EQ(ZipCreate(c.mode, c.src, c.arc, c.flags, c.entry), c.want);
  }
  // None of the refused calls may touch an existing file or create the archive.
  EXPECT_EQ(ReadAll(existing), "keep me");
  EXPECT_FALSE(Exists(arc));
  // Even with overwriting allowed, the source is never its own archive.
  EXPECT_EQ(ZipCreate(1, src.c_str(), src.c_str(), 1, nullptr), kExists);
  EXPECT_EQ(ReadAll(src), "data");
  // Flags 1 overwrites.
  EXPECT_EQ(ZipCreate(1, src.c_str(), existing.c_str(), 1, nullptr), kOk);
}

TEST_F(ZipTest, FailedWriteRemovesTheArchive) {
  const std::string src = P("big.bin"), arc = P("big.zip");
  std::mt19937 rng(7);
  // Random bytes barely compress, so the archive would exceed the 100000-byte limit set below.
  std::string noise(300000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  WriteAll(src, noise);
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
  // process.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; the hard limit is kept so the old limit can be restored.
  struct rlimit lim = {100000, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  int16_t rc = ZipCreate(1, src.c_str(), arc.c_str(), 1, nullptr);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  EXPECT_EQ(rc, kWriteFailed);
  // The partly written staged output must be gone, and no archive may have been committed.
  EXPECT_FALSE(Exists(arc));
}

// Archive tampering: each case edits a good archive and must be refused with
// -14, leaving no output behind.
class ZipExtractTest : public ZipTest {
 protected:
  void SetUp() override {
    // 70000 bytes is more than one 65536-byte block, so decoding needs several reads.
    data_ = Payload(70000, 3);
    WriteAll(P("in.bin"), data_);
    ASSERT_EQ(ZipCreate(1, P("in.bin").c_str(), P("good.zip").c_str(), 0, nullptr), kOk);
    good_ = ReadAll(P("good.zip"));
    n_ = 6;  // "in.bin"
    // Offset 18 of the local header holds the compressed size.
    csize_ = qk::LoadU32LE(reinterpret_cast<const uint8_t*>(good_.data()) + 18);
  }
  // Clears any earlier out.bin first, so the Exists checks reflect only this call; mode 2 with
  // flags 1.
  int16_t Extract(const std::string& bytes, const std::string& out_name = "out.bin") {
    WriteAll(P("t.zip"), bytes);
    std::string out = P(out_name);
    ::unlink(out.c_str());
    return ZipExtract(2, P("t.zip").c_str(), &out, 1);
  }
  static void Put16(std::string& s, std::size_t off, uint16_t v) {
    qk::StoreU16LE(reinterpret_cast<uint8_t*>(s.data()) + off, v);
  }
  static void Put32(std::string& s, std::size_t off, uint32_t v) {
    qk::StoreU32LE(reinterpret_cast<uint8_t*>(s.data()) + off, v);
  }
  // The same archive with another stored name in both headers.
  static std::string RenameEntry(const std::string& z, const std::string& name) {
    const auto* b = reinterpret_cast<const uint8_t*>(z.data());
    const std::size_t n = qk::LoadU16LE(b + 26);
    const std::size_t cs = qk::LoadU32LE(b + 18);
    // c is the central header's offset and e the end record's; with name "x" renamed to an 11-byte
    // name, the new directory size is 57 and its offset 41 + cs.
    const std::size_t c = 30 + n + cs, e = c + 46 + n;
    std::string len(2, '\0');
    Put16(len, 0, static_cast<uint16_t>(name.size()));
    // Keeps local bytes 28..29 (extra length) and central bytes 30..45 (extra, comment, disk,
    // attributes, offset) around the new length and name.
    std::string out = z.substr(0, 26) + len + z.substr(28, 2) + name + z.substr(30 + n, cs);
    out += z.substr(c, 28) + len + z.substr(c + 30, 16) + name;
    std::string end = z.substr(e, 22);
    Put32(end, 12, static_cast<uint32_t>(46 + name.size()));
    Put32(end, 16, static_cast<uint32_t>(30 + name.size() + cs));
    return out + end;
  }
  // Offsets hold for SetUp's archive only: no extra fields, a 6-byte name.
  std::size_t Central() const { return 30 + n_ + csize_; }
  std::size_t End() const { return Central() + 46 + n_; }

  std::string data_, good_;
  std::size_t n_ = 0;
  uint32_t csize_ = 0;
};

TEST_F(ZipExtractTest, RefusesDamagedArchives) {
  // The unedited archive must extract, so the refusals below come from the edits alone.
  ASSERT_EQ(Extract(good_), kOk);
  EXPECT_EQ(ReadAll(P("out.bin")), data_);

  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
  } cases[] = {
      {"signature", [](std::string& s) { s[2] = 9; }},
      {"version 45", [](std::string& s) { Put16(s, 4, 45); }},
      {"data descriptor",
       [&](std::string& s) {
         // Local and central headers are edited together so the refusal comes from the field
         // itself, not from the two headers differing.
         Put16(s, 6, 8);
         Put16(s, Central() + 8, 8);
       }},
      {"encrypted",
       [&](std::string& s) {
         Put16(s, 6, 1);
         Put16(s, Central() + 8, 1);
       }},
      {"method 12",
       [&](std::string& s) {
         // Only methods 0 (stored) and 8 (deflate) are accepted.
         Put16(s, 8, 12);
         Put16(s, Central() + 10, 12);
       }},
      {"bad crc",
       [&](std::string& s) {
         // The CRC is compared only after the whole entry is decoded, so the output must still be
         // discarded.
         Put32(s, 14, 0x12345678);
         Put32(s, Central() + 16, 0x12345678);
       }},
      {"corrupt data", [&](std::string& s) { s[30 + n_ + csize_ / 2] ^= 0x55; }},
      {"size too small",
       [&](std::string& s) {
         // A declared size of 100 is passed during decoding and refused at once.
         Put32(s, 22, 100);
         Put32(s, Central() + 24, 100);
       }},
      {"size too big",
       [&](std::string& s) {
         // Here the data end one byte short of the declared 70001.
         Put32(s, 22, 70001);
         Put32(s, Central() + 24, 70001);
       }},
      {"name length 254", [](std::string& s) { Put16(s, 26, 254); }},
      {"central differs", [&](std::string& s) { Put16(s, Central() + 12, 1); }},
      {"central version", [&](std::string& s) { Put16(s, Central() + 6, 45); }},
      {"central signature", [&](std::string& s) { s[Central() + 3] = 3; }},
      {"end entries", [&](std::string& s) { Put16(s, End() + 10, 2); }},
      {"end dir size", [&](std::string& s) { Put32(s, End() + 12, 47); }},
      {"end dir offset", [&](std::string& s) { Put32(s, End() + 16, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good_;
    c.edit(bad);
    // A refused archive must leave no out.bin, because the staged output is never committed.
    EXPECT_EQ(Extract(bad), kBadArchive);
    EXPECT_FALSE(Exists(P("out.bin")));
  }
  // Every truncation point fails the same way.
  for (std::size_t len :
       {std::size_t{0}, std::size_t{10}, std::size_t{30 + n_}, std::size_t{30 + n_ + 100},
        Central(), Central() + 50, End(), good_.size() - 1}) {
    // The lengths cut inside the fixed header, after the name, mid-data, at and inside the central
    // header, at the end record, and one byte short.
    SCOPED_TRACE(len);
    EXPECT_EQ(Extract(good_.substr(0, len)), kBadArchive);
    EXPECT_FALSE(Exists(P("out.bin")));
  }
}

TEST_F(ZipExtractTest, StopsAnInflationBomb) {
  // 50 MB of zeros declared as 1000 bytes: refused as soon as the output
  // passes the declared size.
  const std::string zeros(50u << 20, '\0');
  WriteAll(P("zeros"), zeros);
  ASSERT_EQ(ZipCreate(1, P("zeros").c_str(), P("bomb.zip").c_str(), 0, nullptr), kOk);
  std::string bomb = ReadAll(P("bomb.zip"));
  // The source name "zeros" is 5 bytes, so the central size field is at 30 + 5 + cs + 24.
  uint32_t cs = qk::LoadU32LE(reinterpret_cast<const uint8_t*>(bomb.data()) + 18);
  Put32(bomb, 22, 1000);
  Put32(bomb, 30 + 5 + cs + 24, 1000);
  // Output is refused as soon as written bytes would pass 1000, so the 50 MB are never written
  // out.
  EXPECT_EQ(Extract(bomb), kBadArchive);
  EXPECT_FALSE(Exists(P("out.bin")));
}

TEST_F(ZipExtractTest, Mode1KeepsHostileEntryNamesInsideTheFolder) {
  ::mkdir(P("in").c_str(), 0700);
  const char* hostile[] = {"..\\evil.txt", "../evil.txt",         "/tmp/evil.txt", "\\evil.txt",
                           "C:evil.txt",   "a\\..\\..\\evil.txt", "ev\x01il.txt",  "\x95"};
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    // The archive is rebuilt each round with entry "x" because the previous round overwrote its
    // name.
    ASSERT_EQ(ZipCreate(1, P("in.bin").c_str(), P("in/h.zip").c_str(), 1, "x"), kOk);
    std::string z = ReadAll(P("in/h.zip"));
    std::string nm(name);
    std::string out;
    WriteAll(P("in/h.zip"), RenameEntry(z, nm));
    // The name check beneath the archive's folder refuses these before any output is created.
    EXPECT_EQ(ZipExtract(1, P("in/h.zip").c_str(), &out, 1), kBadArchive);
    EXPECT_FALSE(Exists(P("evil.txt")));
    EXPECT_FALSE(Exists(P("in/evil.txt")));
  }
  // Nor may a symlink on the entry's way lead out of the folder.
  ASSERT_EQ(::symlink(dir_.path().c_str(), P("in/ldir").c_str()), 0);
  {
    std::string out;
    // The archive read here still holds the last hostile name; RenameEntry reads the old length,
    // so any prior name works.
    WriteAll(P("in/h.zip"), RenameEntry(ReadAll(P("in/h.zip")), "ldir\\evil.txt"));
    // The name passes the text check, but in/ldir links back to the test folder, so opening
    // beneath the archive's folder fails.
    EXPECT_EQ(ZipExtract(1, P("in/h.zip").c_str(), &out, 1), kOpenFailed);
    EXPECT_FALSE(Exists(P("evil.txt")));
  }
  // A plain sub-folder name stays inside and works.
  std::string z = ReadAll(P("in/h.zip"));
  ::mkdir(P("in/sub").c_str(), 0700);
  WriteAll(P("in/h.zip"), RenameEntry(z, "sub\\ok.bin"));
  std::string out;
  ASSERT_EQ(ZipExtract(1, P("in/h.zip").c_str(), &out, 1), kOk);
  // The stored '\' becomes '/', and the output lands below the archive's folder.
  EXPECT_EQ(out, P("in/sub/ok.bin"));
  EXPECT_EQ(ReadAll(out), data_);
}

TEST_F(ZipExtractTest, ArgumentChecksAndOverwriteRule) {
  WriteAll(P("good.zip"), good_);
  WriteAll(P("exists.bin"), "keep");
  ::mkdir(P("dir").c_str(), 0700);
  // "ab:c" has its ':' at index 2, which the colon check counts as late.
  std::string exists = P("exists.bin"), longer = P(std::string(256, 'o')), colon = "ab:c";
  std::string any = P("o.bin");
  const std::string good = P("good.zip"), none = P("none.zip"), dir = P("dir");
  struct Case {
    int mode;
    const char* arc;
    std::string* out;
    unsigned flags;
    int16_t want;
  } cases[] = {
      {0, nullptr, nullptr, 9, kBadMode},      {2, nullptr, nullptr, 9, kNoFirstPath},
      {2, good.c_str(), &any, 3, kBadFlags},   {2, "", &any, 0, kBadName},
      {2, "ab:c.zip", &any, 0, kBadName},      {2, none.c_str(), &any, 0, kNotExist},
      {2, dir.c_str(), &any, 0, kBadName},     {2, good.c_str(), nullptr, 0, kNoSecondPath},
      {2, good.c_str(), &longer, 0, kBadName}, {2, good.c_str(), &colon, 0, kBadName},
      {2, good.c_str(), &exists, 0, kExists},
  };
  // A null output is checked only after the archive's header has been read, so the earlier archive
  // errors win.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ZipExtract(c.mode, c.arc, c.out, c.flags), c.want);
  }
  EXPECT_EQ(ReadAll(exists), "keep");
  EXPECT_FALSE(Exists(any));
  std::string self = good;
  // Even with flags 1, an output that is the archive itself (same device and inode) is refused.
  EXPECT_EQ(ZipExtract(2, good.c_str(), &self, 1), kExists);
  EXPECT_EQ(ReadAll(good), good_);
  EXPECT_EQ(ZipExtract(2, good.c_str(), &exists, 1), kOk);
  EXPECT_EQ(ReadAll(exists), data_);
}

TEST_F(ZipExtractTest, Mode1WithoutFolderUsesTheCurrentFolder) {
  WriteAll(P("good.zip"), good_);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // Running inside the test folder gives the archive a name without '/', the case under test.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  ::unlink("in.bin");
  std::string out;
  // Flags 0 works only because in.bin was unlinked just before.
  int16_t rc = ZipExtract(1, "good.zip", &out, 0);
  // The old folder is restored before any assertion can end the test.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(rc, kOk);
  // With no folder in the archive's name, the output name is the bare stored name.
  EXPECT_EQ(out, "in.bin");
  EXPECT_EQ(ReadAll(P("in.bin")), data_);
}

TEST_F(ZipExtractTest, ReadsArchivesOfAnotherWriter) {
  if (!HavePython()) GTEST_SKIP() << "python3 not available";
  // Stored and deflated entries from another writer cover both methods ZipExtract accepts.
  for (const char* method : {"ZIP_DEFLATED", "ZIP_STORED"}) {
    SCOPED_TRACE(method);
    std::string cmd =
        std::string("python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.") +
        method + "); z.write(sys.argv[2],'other.bin'); z.close()\" '" + P("py.zip") + "' '" +
        P("in.bin") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string out;
    ASSERT_EQ(ZipExtract(1, P("py.zip").c_str(), &out, 1), kOk);
    EXPECT_EQ(out, P("other.bin"));
    EXPECT_EQ(ReadAll(out), data_);
  }
}

}  // namespace
