#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace qk {
class FolderHandle;
}

// Single-entry ZIP archive: one file stored with raw deflate, written and read
// with our own records (local header, central header, end record) and zlib
// for the data. Results are small negative 16-bit codes, 0 on success.
//
// Paths are PC paths (UTF-8). The stored entry name is in the terminals' code
// page (CP932 bytes), since terminals read these archives.

namespace zip_code {
constexpr int16_t kOk = 0;
constexpr int16_t kBadName = -7;       // empty, too long, ':' after the 2nd character, a folder
constexpr int16_t kOpenFailed = -9;    // opening (or reading) a file failed
constexpr int16_t kNotExist = -10;     // source file or archive missing
constexpr int16_t kExists = -11;       // output exists and overwriting is off
constexpr int16_t kNotOpen = -13;      // no file in the slot (not produced: no slot layer)
constexpr int16_t kBadArchive = -14;   // not a valid archive, deflate/inflate failure
constexpr int16_t kWriteFailed = -16;  // a write failed or memory ran out
constexpr int16_t kNoSlot = -17;       // all slots in use (not produced: no slot layer)
constexpr int16_t kBadSeek = -23;      // seek outside the file (not produced: no slot layer)
constexpr int16_t kBadMode = -101;
constexpr int16_t kNoFirstPath = -102;  // also a bad open-mode letter or seek origin
constexpr int16_t kNoSecondPath = -103;
constexpr int16_t kBadFlags = -104;
constexpr int16_t kBadEntryName = -105;
}  // namespace zip_code

// flags: 1 = overwrite an existing output, 0 = refuse it (-11).
constexpr unsigned kZipOverwrite = 1;

// Outputs (the archive, the unpacked file) are written under a temporary name
// beside their target and renamed into place when complete: a failure leaves
// no output behind, and a file being replaced stays as it was until then.

// Packs `source` into a new archive `archive`. mode must be 1 or 2 (both
// behave alike). `entry` (CP932, may be null or empty) names the entry; only
// its text after the last '\' is stored (one ending in '\' names no file:
// -105). Without it, the file-name part of `source` is stored (converted to
// CP932; a character CP932 cannot hold gives -105). A source that is no plain
// file (other than a folder) cannot be read as one: -9.
QK_EXPORT int16_t ZipCreate(int mode, const char* source, const char* archive, unsigned flags,
                            const char* entry);

// Unpacks the single entry of `archive`. Mode 1: the output is the archive's
// folder + the stored entry name and is written to *output; the name, and
// every folder on its way, must stay inside the archive's folder (resolved
// beneath that folder's descriptor: a symlink leading out gives -9). Mode 2:
// *output is the output path. The output never grows past the entry's
// declared size.
QK_EXPORT int16_t ZipExtract(int mode, const char* archive, std::string* output, unsigned flags);

// The same on names below folder handles (platform/folder_handle.h), for the
// names a terminal gives: below a confining folder no name and no symlink
// leads out, and an output whose name is a symlink is neither followed nor
// replaced (-9). Mode 2 of ZipExtractAt: *output is a name below `arc_dir`.
// `accept`, when given, judges the output's path text before anything is
// written: an output it refuses gives kBadName and leaves every file as it
// was.
QK_EXPORT int16_t ZipCreateAt(int mode, const qk::FolderHandle& src_dir, std::string_view source,
                              const qk::FolderHandle& arc_dir, std::string_view archive,
                              unsigned flags, const char* entry);
QK_EXPORT int16_t ZipExtractAt(int mode, const qk::FolderHandle& arc_dir, std::string_view archive,
                               std::string* output, unsigned flags,
                               const std::function<bool(const std::string&)>& accept = {});

// DOS date and time of a local time (seconds not kept).
uint16_t DosDate(const std::tm& t);
uint16_t DosTime(const std::tm& t);
