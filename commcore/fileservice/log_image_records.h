#pragma once
// The pieces of the log-image converters (log_image_converter.h): records
// of one output file, how their fields are split and joined, and how the
// files are written and reported.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

// One output line: its separator and its fields (bytes as in the image).
struct LogRecord {
  char separator = ',';
  std::vector<std::string> fields;
};

// The lines of one output file by their 16-bit key: the record number, the
// line number of a text block, 0xFFFF for the invalid-record line. A later
// record with the same key replaces the earlier one.
using LogFileRecords = std::map<uint16_t, LogRecord>;

// Option bits: 0 to 3 leave out fields 0 to 3; 31 joins without separators.
constexpr uint32_t kLogOptionNoSeparators = 0x80000000u;

// Separator value for a text without one: the whole text is one field.
constexpr int kNoSeparator = -1;
// At a field's start, stands for the field of the same position of the
// previous record.
constexpr unsigned char kRepeatField = 0xF0;

// The fields of the record, with the option applied, joined by its
// separator.
QK_EXPORT std::string JoinRecordFields(const LogRecord& record, uint32_t option);

// Splits `text` at `separator`; a repeat byte at a field's start takes the
// field of that position from `previous`. False (and `*out` undefined) when
// `previous` has no such field.
QK_EXPORT bool SplitRecordFields(std::string_view text, int separator,
                                 const std::vector<std::string>& previous,
                                 std::vector<std::string>* out);

// Writes one line (LF-terminated) per record in key order to the open file
// `fd`. False on any failure.
QK_EXPORT bool WriteRecordLines(const LogFileRecords& records, int fd, uint32_t option);

// Tells the progress callbacks that `name` is being converted (state 5),
// pauses 200 ms and gives the running transfer one service turn, so the
// link stays alive through long conversions.
QK_EXPORT void ReportConverting(const std::string& name);
