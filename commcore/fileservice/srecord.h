#pragma once
// Motorola S-record application files (".mot", ".xho") turned into the
// memory image a terminal loads. Only S3 records carry data; the records at
// 0xD0000 to 0xD0070 hold the application header and are left out, unless
// the caller asks to keep them (readers of the application header do).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"

// One data record of an S-record file.
struct SRecordData {
  uint32_t address = 0;
  uint8_t length = 0;  // 0 to 16
  uint8_t data[16] = {};
};

// What becomes of the S3 records at 0xD0000 to 0xD0070.
enum class SRecordHeader { kSkip, kKeep };

// Results of ParseSRecord.
constexpr int kSRecordData = 0;
constexpr int kSRecordSkipped = 1;
constexpr int kSRecordError = -1;

// Parses one line (without its line end) of `length` bytes. Data record:
// 0 and `*out` filled. A line of another record type, or a header record:
// 1. A line that does not start with 'S', a bad length, count, hex digit or
// checksum: -1.
QK_EXPORT int ParseSRecord(const char* line, std::size_t length, SRecordData* out);
// The same; with kKeep the header records are data records too.
QK_EXPORT int ParseSRecord(const char* line, std::size_t length, SRecordData* out,
                           SRecordHeader header);

// Results of ConvertSRecordFile.
constexpr int kSRecordOk = 0;
constexpr int kSRecordBusy = -6;     // the source exists but cannot be read yet
constexpr int kSRecordBad = -7;      // a bad record, no data, or the output failed
constexpr int kSRecordMissing = -8;  // no source

// The most an image may span from its lowest to its highest address. The
// terminals' application memory is far smaller; a span beyond this is a
// crafted or broken file, refused as a bad record before anything is
// allocated.
constexpr uint64_t kMaxSRecordImageSpan = 16u * 1024 * 1024;

// Converts the S-record file `source` into the image `output` (created or
// truncated): one block from the lowest address to the highest end address,
// bytes no record covers are 0x00, a later record wins where two overlap.
// Lines end in LF or CR LF; at most 255 characters of a line are looked at.
// On any failure the output is removed.
QK_EXPORT int ConvertSRecordFile(const std::string& source, const std::string& output);
QK_EXPORT int ConvertSRecordFile(const std::string& source, const std::string& output,
                                 SRecordHeader header);

// The same conversion into memory: `*image` (cleared first) receives the
// block; the results are those of ConvertSRecordFile.
QK_EXPORT int ConvertSRecordImage(const std::string& source, std::vector<uint8_t>* image,
                                  SRecordHeader header = SRecordHeader::kSkip);
