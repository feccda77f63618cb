/*
 * Builds search files through MakeSearchFile and through CSearchFileMaker called step by step. It
 * then checks them byte for byte, through the Reader below, or against a pinned size and CRC-32.
 * All numbers in a search file are little-endian. The 52-byte header holds the format, record
 * length, separator and compression flag, then the record count at 4, the table size P at 8, nine
 * index block offsets from 12 (0xFFFFFFFF when unused) and a record-area offset at 48. Each block
 * holds its index number and P + 1 bucket starts, then either slot offsets into a CRLF record area
 * or one zlib stream per bucket.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>

#include "seekbook/exception_handler.h"
#include "seekbook/result_codes.h"
#include "seekbook/search_file_maker.h"
#include "seekbook/seekbook.h"
#include "seekbook/tests/test_util.h"

namespace qk::seekbook {
namespace {

using testing::Definition;
using testing::ListFolder;
using testing::ReadFile;
using testing::Scratch;
using testing::U32;
using testing::WriteFile;

// Record section for a separated master of two fields split at a comma (44); the header's first
// three bytes repeat these values as 01 02 2C.
constexpr const char* kCsvIndex1 = "RECORDFORMAT=1\nRECORDLENGTH=2\nSEPARATOR=44\n";

// Four little-endian bytes of v, the form of every number in a search file; for example, Le(104)
// gives 68 00 00 00.
std::string Le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Inflates one bucket stream with zlib's uncompress. The buffer starts at eight times the input
// plus 64 bytes and grows fourfold while zlib reports it too small, up to 64 MiB. Any other
// result, or reaching that size, fails the test and returns what was written.
std::string Inflate(const std::string& in) {
  std::string out(in.size() * 8 + 64, '\0');
  while (true) {
    uLongf size = out.size();
    int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(in.data()), in.size());
    if (rc == Z_BUF_ERROR && out.size() < (1u << 26)) {
      out.resize(out.size() * 4);
      continue;
    }
    EXPECT_EQ(rc, Z_OK);
    out.resize(size);
    return out;
  }
}

// Keys A..D hash to buckets 2, 0, 1, 2 of P = 3; quicksort puts D before A.
TEST(SearchFile, PlainLayoutByteForByte) {
  Scratch s;
  const std::string master = s.Put("m.csv", "A,1\nB,2\nC,3\nD,4\n");
  const std::string records = "A,1\r\nB,2\r\nC,3\r\nD,4\r\n";
  // Sort types 0 and 1 are built from the same master, and only the slot order inside bucket 2
  // differs between them.
  for (int sort : {0, 1}) {
    const std::string def =
        s.Put("m.idx", Definition(kCsvIndex1, "[INDEX_1]\nPOSITION=1\n", "",
                                  "SORTTYPE=" + std::to_string(sort)));
    const std::string out = s.Path("m.sbk");
    ASSERT_EQ(MakeSearchFile(master.c_str(), def.c_str(), out.c_str()), 0);
    // Record offsets: A 104, B 109, C 114, D 119.
    std::string want;
    // Header for format 1, record length 2, separator 0x2C and no compression, with four records,
    // P = 3 and index 1's block at 52.
    want += std::string("\x01\x02\x2C\x00", 4) + Le(4) + Le(3) + Le(52);
    // Indices 2 to 9 are unused.
    for (int i = 1; i < 9; ++i) want += Le(0xFFFFFFFF);
    // The record area starts at 104: block 52, plus 4 for the index number, 16 for the P + 1
    // starts, 16 for the four slots and 16 for the dashed line.
    want += Le(104);
    // Index number 1, then bucket starts as absolute slot addresses: bucket 0 spans 72..76 (one
    // slot), bucket 1 spans 76..80, bucket 2 spans 80..88, and 88 closes the table.
    want += std::string("\x01\x00\x00\x00", 4) + Le(72) + Le(76) + Le(80) + Le(88);
    // Sort type 1 leaves the two keys of bucket 2 in master order.
    want += sort == 0 ? Le(109) + Le(114) + Le(119) + Le(104)   // B C D A
                      : Le(109) + Le(114) + Le(104) + Le(119);  // B C A D
    // The record area is the working copy: the LF master rewritten as CRLF lines, five bytes per
    // record.
    want += "--------------\r\n" + records;
    EXPECT_EQ(ReadFile(out), want) << "sort " << sort;
  }
  // No working copy is left behind in the temporary folder.
  EXPECT_TRUE(ListFolder(s.tmp()).empty());
}

// Reads a search file back the way a terminal looks a key up.
class Reader {
 public:
  explicit Reader(std::string bytes) : f_(std::move(bytes)) {}
  // The record count is read at byte 4, P at byte 8, and the compression flag is header byte 3.
  uint32_t Records() const { return U32(f_, 4); }
  uint32_t TableSize() const { return U32(f_, 8); }
  bool Compressed() const { return f_[3] == 1; }
  // Records whose key for index `n` (0..8) hashes like `key`, in slot order.
  std::vector<std::string> Bucket(int n, uint32_t bucket) const {
    std::vector<std::string> out;
    // Offset of index n's block, taken from the table at 12; every caller here passes only indices
    // that have a block.
    const uint32_t block = U32(f_, 12 + 4 * n);
    const uint32_t p = TableSize();
    // Plain form: the starts of bucket and bucket + 1 bound a run of four-byte slots. Each slot is
    // the absolute offset of a record in the CRLF record area, and each record is read up to its
    // CR.
    if (!Compressed()) {
      const uint32_t from = U32(f_, block + 4 + 4 * bucket);
      const uint32_t to = U32(f_, block + 4 + 4 * (bucket + 1));
      for (uint32_t slot = from; slot < to; slot += 4) {
        const uint32_t rec = U32(f_, slot);
        out.push_back(f_.substr(rec, f_.find('\r', rec) - rec));
      }
      return out;
    }
    // Compressed form: the streams follow the index number (4 bytes), the P + 1 starts (4P + 4
    // bytes) and the 16-byte dashed line, so base = block + 4P + 24. The starts are relative to
    // base; for example, block 52 and P = 3 give base 88.
    const uint32_t base = block + 4 * p + 24;
    const uint32_t from = base + U32(f_, block + 4 + 4 * bucket);
    // The last bucket ends at the value in slot P, which is absolute and equals the file size in
    // the compressed test.
    const uint32_t to = bucket + 1 < p ? base + U32(f_, block + 8 + 4 * bucket)
                                       : U32(f_, block + 4 + 4 * p);
    const std::string text = Inflate(f_.substr(from, to - from));
    // Each inflated stream is whole CRLF lines, and the returned records drop the line ends.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t cr = text.find("\r\n", at);
      out.push_back(text.substr(at, cr - at));
      at = cr + 2;
    }
    return out;
  }
  const std::string& bytes() const { return f_; }

 private:
  std::string f_;
};

TEST(SearchFile, CompressedLayoutParsesAndInflates) {
  Scratch s;
  const std::string master = s.Put("m.csv", "A,1\nB,2\nC,3\nD,4\n");
  // Only [INDEX_2]; 3 buckets over field 2: '1' 49%3=1, '2' 2, '3' 0, '4' 1.
  const std::string def =
      s.Put("m.idx", Definition(kCsvIndex1, "[INDEX_2]\nPOSITION=2\n", "", "SORTTYPE=101"));
  const std::string out = s.Path("m.sbk");
  ASSERT_EQ(MakeSearchFile(master.c_str(), def.c_str(), out.c_str()), 0);
  Reader r(ReadFile(out));
  const std::string& f = r.bytes();
  // SORTTYPE=101 alone compresses the file; this definition has no DATACOMP entry.
  EXPECT_TRUE(r.Compressed());
  // Offset 48 still holds where a plain record area would start: the header and dashed line give
  // 68, and 4 × (N + P + 2) = 36 for the one index brings it to 104.
  EXPECT_EQ(U32(f, 48), 68u + 4 * 1 * (4 + 3 + 2));  // the plain record-area offset
  // Only index 2 (n = 1) has a block.
  for (int n = 0; n < 9; ++n) {
    if (n != 1) {
      EXPECT_EQ(U32(f, 12 + 4 * n), 0xFFFFFFFFu) << n;
    }
  }
  // The block follows the header directly and begins with index number 2.
  EXPECT_EQ(U32(f, 16), 52u);
  EXPECT_EQ(f.substr(52, 4), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(U32(f, 56), 0u);                             // bucket 0 starts at once
  EXPECT_EQ(U32(f, 56 + 12), f.size());                 // value P: end of the streams
  EXPECT_EQ(f.substr(52 + 4 + 16, 16), "--------------\r\n");
  EXPECT_EQ(r.Bucket(1, 0), std::vector<std::string>{"C,3"});
  // The keys '1' and '4' share bucket 1, and the stream keeps A,1 and D,4 in master order.
  EXPECT_EQ(r.Bucket(1, 1), (std::vector<std::string>{"A,1", "D,4"}));
  EXPECT_EQ(r.Bucket(1, 2), std::vector<std::string>{"B,2"});
  EXPECT_EQ(f.find("A,1"), std::string::npos);  // no record area
}

TEST(SearchFile, EmptyBucketIsAnEmptyStream) {
  Scratch s;
  const std::string master = s.Put("m.csv", "A,1\nD,2\n");  // buckets 2 and 2
  const std::string plain = s.Path("p.sbk");
  const std::string packed = s.Path("c.sbk");
  ASSERT_EQ(MakeSearchFile(master.c_str(), s.Put("p.idx", Definition(kCsvIndex1, "[INDEX_1]\nPOSITION=1\n", "")).c_str(), plain.c_str()), 0);
  // DATACOMP=1 compresses the file while keeping the default sort type 0.
  ASSERT_EQ(MakeSearchFile(master.c_str(), s.Put("c.idx", Definition(kCsvIndex1, "[INDEX_1]\nPOSITION=1\n", "[INDEX_MODE]\nDATACOMP=1\n")).c_str(), packed.c_str()), 0);
  Reader p(ReadFile(plain));
  // In the plain form, the empty buckets 0 and 1 have equal starts, so their slot runs hold
  // nothing.
  EXPECT_EQ(U32(p.bytes(), 56), U32(p.bytes(), 60));  // start[0] == start[1]
  EXPECT_EQ(U32(p.bytes(), 60), U32(p.bytes(), 64));
  Reader c(ReadFile(packed));
  // Each empty bucket must still inflate with Z_OK to no text, since Inflate expects that result.
  for (uint32_t b = 0; b < 2; ++b) EXPECT_TRUE(c.Bucket(0, b).empty());
  // Quicksort exchanges two equal neighbours.
  EXPECT_EQ(c.Bucket(0, 2), (std::vector<std::string>{"D,2", "A,1"}));
}

// Seeded records with nine keys each: every record must be found through
// every index, in plain and compressed files, fixed and separated.
TEST(SearchFile, RoundTripEveryIndex) {
  Scratch s;
  std::mt19937 rng(20261214);
  // Produces n random decimal digits from the seeded generator, so every run builds the same
  // master.
  auto digits = [&](int n) {
    std::string k;
    for (int i = 0; i < n; ++i) k.push_back(static_cast<char>('0' + rng() % 10));
    return k;
  };
  const int kRecords = 10000;
  std::string fixed;
  std::string csv;
  std::vector<std::vector<std::string>> keys(kRecords);
  for (int r = 0; r < kRecords; ++r) {
    std::string line;
    for (int k = 0; k < 9; ++k) {
      // Key 0 has 13 digits and keys 1 to 8 have 6, so a fixed record is 13 + 8 × 6 = 61 bytes.
      std::string key = digits(k == 0 ? 13 : 6);
      if (k == 3) key[2] = ' ';                     // blanks do not count
      if (k == 4) key = "\x88\xA4" + key.substr(2);  // a double-byte character
      keys[r].push_back(key);
      line += key + (k < 8 ? "," : "");
    }
    // Separated lines join the nine keys with commas and end in CRLF, while fixed records join
    // them bare and end in LF only.
    csv += line + "\r\n";
    std::string rec;
    for (const std::string& k : keys[r]) rec += k;
    fixed += rec + "\n";
  }
  s.Put("m.csv", csv);
  s.Put("m.dat", fixed);
  std::string csv_index;
  std::string fixed_index;
  // Separated indices name a field number, and fixed ones name a 1-based column and a length;
  // column therefore walks 1, 14, 20, 26 and so on.
  int column = 1;
  for (int k = 0; k < 9; ++k) {
    const int len = k == 0 ? 13 : 6;
    csv_index += "[INDEX_" + std::to_string(k + 1) + "]\nPOSITION=" + std::to_string(k + 1) + "\n";
    fixed_index += "[INDEX_" + std::to_string(k + 1) + "]\nPOSITION=" + std::to_string(column) +
                   "\nLENGTH=" + std::to_string(len) + "\n";
    column += len;
  }
  struct Variant {
    const char* master;
    std::string def;
  };
  const std::string mode1 = "[INDEX_MODE]\nINDEXMODE=1\n";
  // The variants cross both master formats with sort types 0, 100, 1 and 101, INDEXMODE=1 or the
  // default, a field count of 9 or 0, and the separator written in decimal or in hex.
  const std::vector<Variant> variants = {
      {"m.csv", Definition("RECORDFORMAT=1\nRECORDLENGTH=9\nSEPARATOR=44\n", csv_index, "", "SORTTYPE=0")},
      {"m.csv", Definition("RECORDFORMAT=1\nRECORDLENGTH=0\nSEPARATOR=0x2C\n", csv_index, mode1, "SORTTYPE=100")},
      {"m.dat", Definition("RECORDFORMAT=0\nRECORDLENGTH=61\nSEPARATOR=0\n", fixed_index, mode1, "SORTTYPE=1")},
      {"m.dat", Definition("RECORDFORMAT=0\nRECORDLENGTH=61\nSEPARATOR=0\n", fixed_index, "", "SORTTYPE=101")},
  };
  for (const Variant& v : variants) {
    const std::string out = s.Path("out.sbk");
    ASSERT_EQ(MakeSearchFile(s.Path(v.master).c_str(), s.Put("d.idx", v.def).c_str(), out.c_str()), 0)
        << v.def;
    Reader r(ReadFile(out));
    ASSERT_EQ(r.Records(), static_cast<uint32_t>(kRecords));
    // P is read from the file, so the hash below uses the same table size the maker chose.
    const uint32_t p = r.TableSize();
    for (int k = 0; k < 9; ++k) {
      std::map<std::string, int> found;
      std::size_t total = 0;
      // The buckets of one index must together hold exactly kRecords entries.
      for (uint32_t b = 0; b < p; ++b) {
        for (const std::string& rec : r.Bucket(k, b)) {
          ++found[rec];
          ++total;
        }
      }
      ASSERT_EQ(total, static_cast<std::size_t>(kRecords)) << k;
      // Every 97th record is looked up as a terminal would: hash its key for this index, then read
      // only that bucket.
      for (int i = 0; i < kRecords; i += 97) {
        const std::string& key = keys[i][k];
        const uint32_t bucket = CSearchFileMaker::HashKey(
            reinterpret_cast<const uint8_t*>(key.data()), key.size(), p);
        // The record is rebuilt as stored: commas between fields for the separated master, plain
        // concatenation for the fixed one.
        std::string rec;
        for (int j = 0; j < 9; ++j) {
          rec += keys[i][j];
          if (v.master == std::string("m.csv") && j < 8) rec += ",";
        }
        const auto in_bucket = r.Bucket(k, bucket);
        EXPECT_NE(std::find(in_bucket.begin(), in_bucket.end(), rec), in_bucket.end())
            << "index " << k << " record " << i;
      }
    }
  }
}

TEST(SearchFile, TableSizes) {
  // These are pinned results for argument triples; with 0, 0, every count from 0 to 12 gives 3 and
  // a million gives 1009.
  EXPECT_EQ(CSearchFileMaker::GetTableSize(0, 0, 100), 11u);
  EXPECT_EQ(CSearchFileMaker::GetTableSize(6, 7, 100), 7u);
  EXPECT_EQ(CSearchFileMaker::GetTableSize(6, 200, 100), 31u);
  EXPECT_EQ(CSearchFileMaker::GetTableSize(2, 0, 1000), 101u);
  EXPECT_EQ(CSearchFileMaker::GetTableSize(5, 0, 1000), 503u);
  EXPECT_EQ(CSearchFileMaker::GetTableSize(-1, 0, 1000), 53u);
  for (uint64_t n = 0; n <= 12; ++n) EXPECT_EQ(CSearchFileMaker::GetTableSize(0, 0, n), 3u) << n;
  EXPECT_EQ(CSearchFileMaker::GetTableSize(0, 0, 1000000), 1009u);
  // NextPrime returns the first prime not below its argument: 24 and 25 both give 29, and
  // 2147483647, itself prime, comes back unchanged.
  EXPECT_EQ(CSearchFileMaker::NextPrime(24), 29u);
  EXPECT_EQ(CSearchFileMaker::NextPrime(25), 29u);
  EXPECT_EQ(CSearchFileMaker::NextPrime(2147483647), 2147483647u);
  const uint8_t ab[] = {'A', 'B'};
  const uint8_t a_b[] = {' ', 'A', ' ', 'B', 0, 'X'};
  // Blanks do not change the hash, and bytes from the NUL on are not hashed, so " A B\0X" over six
  // bytes hashes like "AB".
  EXPECT_EQ(CSearchFileMaker::HashKey(ab, 2, 1000003), CSearchFileMaker::HashKey(a_b, 6, 1000003));
  // A key of a single blank hashes to bucket 0.
  EXPECT_EQ(CSearchFileMaker::HashKey(a_b, 1, 7), 0u);
}

// The partition loop recurses on the smaller side; the order it gives must
// be that of the plain recursive form.
void ReferenceQuickSort(std::vector<CSearchFileMaker::Entry>& e, int64_t lo, int64_t hi) {
  // Hoare partition around the middle entry's bucket, comparing buckets only, with recursion on
  // both sides. Trace for buckets A2 B0 C1 D2: the partitions give B A C D, then B C A D, and the
  // last call swaps the equal A and D into B C D A.
  const uint32_t pivot = e[(lo + hi) / 2].bucket;
  int64_t i = lo, j = hi;
  do {
    while (e[i].bucket < pivot) ++i;
    while (e[j].bucket > pivot) --j;
    if (i <= j) std::swap(e[i++], e[j--]);
  } while (i <= j);
  if (lo < j) ReferenceQuickSort(e, lo, j);
  if (i < hi) ReferenceQuickSort(e, i, hi);
}

TEST(SearchFile, QuickSortOrderMatchesTheRecursiveForm) {
  // Bucket patterns that reach every path of the partition: blocks on both
  // sides, ranges of one bucket of odd and even length, sorted and reversed
  // input, one bucket only, and sizes around the block width.
  std::mt19937 rng(7);
  struct Shape {
    uint32_t size;
    uint32_t buckets;
    int order;  // 0 random, 1 ascending, 2 descending
  };
  // The fixed shapes cover few and many buckets, a single bucket, sorted and reversed input, and
  // large counts; the loop below adds sizes 1 to 391 with 1 to 7 buckets.
  std::vector<Shape> shapes = {{20000, 3, 0},  {20000, 50, 0}, {20000, 5000, 0}, {20000, 1, 0},
                               {20000, 97, 1}, {20000, 97, 2}, {100000, 317, 0}, {200001, 2, 0}};
  for (uint32_t size = 1; size < 400; size += 13) shapes.push_back({size, 1 + size % 7, 0});
  for (const Shape& shape : shapes) {
    std::vector<CSearchFileMaker::Entry> a(shape.size);
    // Each entry's offset is its starting position, so comparing offsets checks the whole order
    // and not only the buckets.
    for (uint32_t i = 0; i < a.size(); ++i) a[i] = {i, static_cast<uint32_t>(rng() % shape.buckets)};
    if (shape.order == 1) std::sort(a.begin(), a.end(), [](auto& x, auto& y) { return x.bucket < y.bucket; });
    if (shape.order == 2) std::sort(a.begin(), a.end(), [](auto& x, auto& y) { return x.bucket > y.bucket; });
    auto b = a;
    CSearchFileMaker::QuickSort(a.data(), 0, static_cast<int64_t>(a.size()) - 1);
    ReferenceQuickSort(b, 0, static_cast<int64_t>(b.size()) - 1);
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].offset, b[i].offset) << i << " of " << shape.size << " in " << shape.buckets;
    }
  }
}

TEST(SearchFile, BuildFaults) {
  struct Case {
    const char* name;
    std::string master;
    std::string def;
    int code;
  };
  // Fixed records of 10 bytes, with key positions given as 1-based columns.
  const std::string fixed = "RECORDFORMAT=0\nRECORDLENGTH=10\nSEPARATOR=0\n";
  // Keys at columns 5..7 and 7 overlap, while 5..7 and 8 only touch; 9..11 runs past the 10-byte
  // record, and index 2 may not start before index 1. A 9-byte record breaks RECORDLENGTH=10, and
  // a .csv master breaks EXTENSION1=TXT.
  const std::vector<Case> cases = {
      {"keys overlap", "0123456789\n", Definition(fixed, "[INDEX_1]\nPOSITION=5\nLENGTH=3\n[INDEX_2]\nPOSITION=7\nLENGTH=1\n", ""), MSF_ERR_DEF_INVALID},
      {"keys touch", "0123456789\n", Definition(fixed, "[INDEX_1]\nPOSITION=5\nLENGTH=3\n[INDEX_2]\nPOSITION=8\nLENGTH=1\n", ""), 0},
      {"key past the record", "0123456789\n", Definition(fixed, "[INDEX_1]\nPOSITION=9\nLENGTH=3\n", ""), MSF_ERR_DEF_INVALID},
      {"keys in falling order", "0123456789\n", Definition(fixed, "[INDEX_1]\nPOSITION=5\nLENGTH=1\n[INDEX_2]\nPOSITION=1\nLENGTH=1\n", ""), MSF_ERR_DEF_INVALID},
      {"field that does not exist", "a,b\n", Definition("RECORDFORMAT=1\nRECORDLENGTH=0\nSEPARATOR=44\n", "[INDEX_1]\nPOSITION=3\n", ""), MSF_ERR_POSITION_VALUE},
      {"record length", "012345678\n", Definition(fixed, "[INDEX_1]\nPOSITION=1\nLENGTH=1\n", ""), MSF_ERR_RECORD_LENGTH},
      {"extension", "x\n", Definition(fixed, "[INDEX_1]\nPOSITION=1\nLENGTH=1\n", "[FILE_DEFINITION]\nEXTENSION1=TXT\n"), MSF_ERR_EXTENSION_MISMATCH},
  };
  for (const Case& c : cases) {
    Scratch s;
    // This existing output must stay untouched by any failed build.
    const std::string out = s.Put("m.sbk", "old search file");
    const int code = MakeSearchFile(s.Put("m.csv", c.master).c_str(), s.Put("m.idx", c.def).c_str(), out.c_str());
    EXPECT_EQ(code, c.code) << c.name;
    if (code != 0) {
      EXPECT_EQ(ReadFile(out), "old search file") << c.name;
    }
    // Neither a working copy nor a half-written output stays behind.
    EXPECT_TRUE(ListFolder(s.tmp()).empty()) << c.name;
    // The work folder holds only m.sbk, m.csv and m.idx afterwards, so no partial output is left
    // beside the result.
    EXPECT_EQ(ListFolder(s.work()).size(), 3u) << c.name;
  }
}

TEST(SearchFile, InputAndOutputFaults) {
  Scratch s;
  const std::string def = s.Put("m.idx", Definition(kCsvIndex1, "[INDEX_1]\nPOSITION=1\n", ""));
  const std::string master = s.Put("m.csv", "a,b\n");
  EXPECT_EQ(MakeSearchFile(s.Path("none.csv").c_str(), def.c_str(), s.Path("o").c_str()), MSF_ERR_MASTER_NOT_FOUND);
  EXPECT_EQ(MakeSearchFile(master.c_str(), s.Path("none.idx").c_str(), s.Path("o").c_str()), MSF_ERR_DEF_NOT_FOUND);
  // A missing folder and an output path that is itself a folder both fail as write errors.
  EXPECT_EQ(MakeSearchFile(master.c_str(), def.c_str(), s.Path("no/such/o").c_str()), MSF_ERR_OUTPUT_WRITE);
  EXPECT_EQ(MakeSearchFile(master.c_str(), def.c_str(), s.work().c_str()), MSF_ERR_OUTPUT_WRITE);
  // A null master name has a code of its own.
  EXPECT_EQ(MakeSearchFile(nullptr, def.c_str(), s.Path("o").c_str()), MSF_ERR_MASTER_NAME);
  EXPECT_TRUE(ListFolder(s.tmp()).empty());
  // A master of line ends only gives a search file without records.
  const std::string empty = s.Put("e.csv", "\r\n\n");
  ASSERT_EQ(MakeSearchFile(empty.c_str(), def.c_str(), s.Path("o").c_str()), 0);
  const std::string f = ReadFile(s.Path("o"));
  EXPECT_EQ(U32(f, 4), 0u);
  // Zero records still get a table size of 3.
  EXPECT_EQ(U32(f, 8), 3u);
  // The file is the 52-byte header, one block of index number and 4 starts with no slots (4 × (0 +
  // 3 + 2) = 20), then the 16-byte dashed line, for 88 bytes in all.
  EXPECT_EQ(f.size(), 52u + 4 * (0 + 3 + 2) + 16);
}

TEST(SearchFile, LibraryExportsTheCInterface) {
  // The shared library is found through QK_TEST_BIN_DIR, so this test needs that variable set.
  const char* bin = std::getenv("QK_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  void* lib = dlopen((std::string(bin) + "/libSeekbook.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Both C entry points must resolve by their plain names.
  auto make = reinterpret_cast<int16_t (*)(const char*, const char*, const char*)>(dlsym(lib, "MakeSearchFile"));
  auto set = reinterpret_cast<void (*)(int16_t)>(dlsym(lib, "SetHashNum"));
  ASSERT_NE(make, nullptr);
  ASSERT_NE(set, nullptr);
  set(5);
  Scratch s;
  EXPECT_EQ(make(s.Put("m.csv", "x\n").c_str(), s.Path("none.idx").c_str(), s.Path("o").c_str()), MSF_ERR_DEF_NOT_FOUND);
  // The class's C++ symbols must stay hidden, so the mangled name of its Build method must not
  // resolve.
  EXPECT_EQ(dlsym(lib, "_ZN2qk8seekbook16CSearchFileMaker5BuildERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"), nullptr);
  dlclose(lib);
}

TEST(ResultTexts, EveryCodeHasItsText) {
  // There is one text per listed code, 40 entries in all.
  EXPECT_EQ(sizeof(kResultTexts) / sizeof(kResultTexts[0]), 40u);
  EXPECT_EQ(ResultMessage(0), "正常終了");
  EXPECT_EQ(ResultMessage(-223), "エントリー内に不正な空白類があります");
  // The codes -300 and -111 give the same text.
  EXPECT_EQ(ResultMessage(-300), "その他エラー");
  EXPECT_EQ(ResultMessage(-111), "その他エラー");
}

}  // namespace
}  // namespace qk::seekbook

namespace qk::seekbook {
namespace {

// Seeded masters built in every layout; the size and CRC-32 of each search
// file are pinned, so a faster build that changes a single byte fails.
TEST(SearchFile, GoldenBuilds) {
  std::mt19937 rng(4711);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  std::string crlf, lf, fixed, fixed_cr;
  // The master has 30000 records: every 7th key gets a blank, every 5th name a double-byte pair,
  // the LF master an extra empty line every 11th record, and every 3rd fixed_cr record ends in CR
  // only.
  for (int r = 0; r < 30000; ++r) {
    std::string key = std::to_string(4900000000000LL + pick(200000));
    if (r % 7 == 0) key[3] = ' ';
    std::string name = "ITEM-" + std::to_string(pick(900));
    if (r % 5 == 0) name += "\x88\xA4\x95\x5C";  // double-byte, one with a trail byte 0x5C
    std::string line = key + "," + name + "," + std::to_string(pick(100000)) + ",X";
    crlf += line + "\r\n";
    lf += line + (r % 11 == 0 ? "\n\n" : "\n");
    char rec[32];
    // Fixed records are 13 + 8 + 4 = 25 bytes.
    std::snprintf(rec, sizeof rec, "%013lld%08d%04d", 4900000000000LL + pick(300000), pick(100000000), pick(50));
    fixed += rec + std::string("\r\n");
    fixed_cr += rec + std::string(r % 3 == 0 ? "\r" : "\r\n");
  }
  Scratch s;
  s.Put("crlf.csv", crlf);
  s.Put("lf.csv", lf);
  s.Put("fixed.dat", fixed);
  s.Put("fixed_cr.dat", fixed_cr);
  const std::string csv = "RECORDFORMAT=1\nRECORDLENGTH=0\nSEPARATOR=44\n";
  // The separated definition skips index 3 and the fixed one skips index 2, so unused blocks sit
  // between used ones.
  const std::string csv_index = "[INDEX_1]\nPOSITION=1\n[INDEX_2]\nPOSITION=2\n[INDEX_4]\nPOSITION=4\n";
  const std::string fixed_def = "RECORDFORMAT=0\nRECORDLENGTH=25\nSEPARATOR=0\n";
  // Fixed key 3 covers columns 22 to 25, the last four bytes of the record.
  const std::string fixed_index = "[INDEX_1]\nPOSITION=1\nLENGTH=13\n[INDEX_3]\nPOSITION=22\nLENGTH=4\n";
  struct Case {
    const char* name;
    const char* master;
    std::string def;
    uint32_t size;
    uint32_t crc;
  };
  // The CRLF and LF masters must give identical files, because the LF one is normalised and its
  // empty lines are dropped.
  const std::vector<Case> cases = {
      {"csv crlf quicksort", "crlf.csv", Definition(csv, csv_index, ""), 1339278, 0xD2B52770},
      {"csv lf quicksort", "lf.csv", Definition(csv, csv_index, ""), 1339278, 0xD2B52770},
      {"csv quicksort three buckets", "crlf.csv", Definition(csv, csv_index, "[INDEX_MODE]\nINDEXMODE=**3\n"), 1337238, 0x93181039},
      {"csv bubble mode 2", "crlf.csv", Definition(csv, csv_index, "[INDEX_MODE]\nINDEXMODE=1\n", "SORTTYPE=1"), 1373214, 0x65B2DD95},
      {"csv compressed", "crlf.csv", Definition(csv, csv_index, "[INDEX_MODE]\nDATACOMP=1\n"), 871318, 0x8BD97E82},
      {"fixed quicksort mode 6", "fixed.dat", Definition(fixed_def, fixed_index, "[INDEX_MODE]\nINDEXMODE=**7\n"), 1050140, 0x14043BC4},
      {"fixed cr quicksort", "fixed_cr.dat", Definition(fixed_def, fixed_index, ""), 1051468, 0x8E92A97F},
      {"fixed compressed", "fixed_cr.dat", Definition(fixed_def, fixed_index, "[INDEX_MODE]\nDATACOMP=1\n", "SORTTYPE=1"), 553392, 0x6FB2E43D},
  };
  for (const Case& c : cases) {
    const std::string out = s.Path("out.sbk");
    ASSERT_EQ(MakeSearchFile(s.Path(c.master).c_str(), s.Put("d.idx", c.def).c_str(), out.c_str()), 0) << c.name;
    const std::string f = ReadFile(out);
    // The CRC is zlib's CRC-32 over the whole file, started from 0.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(f.data()), static_cast<uInt>(f.size())));
    EXPECT_EQ(f.size(), c.size) << c.name;
    EXPECT_EQ(crc, c.crc) << c.name;
  }
}

}  // namespace
}  // namespace qk::seekbook

namespace qk::seekbook {
namespace {

// A master taken as it stands that changes while the search file is built
// is refused (-109); the old search file stays.
TEST(SearchFile, MasterChangedDuringTheBuildIsRefused) {
  Scratch s;
  // The master is already in CRLF form, so no copy is written and the build reads the master
  // itself.
  const std::string master = s.Put("m.csv", "A,1\r\nB,2\r\n");
  const std::string out = s.Put("m.sbk", "old search file");
  CSearchFileMaker maker;
  maker.SetRecordFormat(1);
  maker.SetRecordLength(2);
  maker.SetKeyPosition(0, 1);
  std::string copy;
  maker.CopyToTempFile(master, &copy);
  maker.CheckMasterFile(copy);
  EXPECT_EQ(ReadFile(copy), "");  // no copy was written: the master is read
  // The rewrite keeps the length and changes one byte, after validation and before Build.
  WriteFile(master, "A,1\r\nB,3\r\n");
  int code = 0;
  try {
    maker.Build(out);
  } catch (const CExceptionHandler& e) {
    code = e.GetCode();
  }
  EXPECT_EQ(code, MSF_ERR_MASTER_READ);
  EXPECT_EQ(ReadFile(out), "old search file");
  ::unlink(copy.c_str());
}

}  // namespace
}  // namespace qk::seekbook

namespace qk::seekbook {
namespace {

// Counts this process's open descriptors through /proc/self/fd. The directory handle that
// ListFolder holds is counted in both readings, so the two counts stay comparable.
std::size_t OpenDescriptors() { return ListFolder("/proc/self/fd").size(); }

// The maker driven in the order of its interface (settings after the
// working copy, key positions after validation) builds the same file as
// MakeSearchFile, for a master taken as it stands and for one that is
// copied, and leaves no descriptor open.
TEST(SearchFile, SettingsAfterTheWorkingCopyGiveTheSameFile) {
  Scratch s;
  // One master is already CRLF and one has LF ends, an empty line and no final line end, so both
  // the taken-as-is path and the copied path run.
  for (const char* master : {"A,1\r\nB,2\r\nC,3\r\nD,4\r\n", "A,1\nB,2\n\nC,3\nD,4"}) {
    const std::string m = s.Put("m.csv", master);
    const std::string def = s.Put("m.idx", Definition(kCsvIndex1, "[INDEX_1]\nPOSITION=1\n[INDEX_2]\nPOSITION=2\n", ""));
    ASSERT_EQ(MakeSearchFile(m.c_str(), def.c_str(), s.Path("want.sbk").c_str()), 0);
    // This is the descriptor count before the manual build; an equal count afterwards shows the
    // maker closed what it opened.
    const std::size_t fds = OpenDescriptors();
    {
      // The block ends the maker's life before the descriptors are counted again.
      CSearchFileMaker maker;
      std::string copy;
      maker.CopyToTempFile(m, &copy);
      maker.SetRecordFormat(1);
      maker.SetRecordLength(2);
      maker.SetSeparator(',');
      maker.CheckMasterFile(copy);
      maker.SetKeyPosition(0, 1);
      maker.SetKeyPosition(1, 2);
      maker.Build(s.Path("got.sbk"));
      ::unlink(copy.c_str());
    }
    EXPECT_EQ(ReadFile(s.Path("got.sbk")), ReadFile(s.Path("want.sbk"))) << master;
    EXPECT_EQ(OpenDescriptors(), fds) << master;
  }
}

}  // namespace
}  // namespace qk::seekbook
