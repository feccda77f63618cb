#pragma once
#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commcore/message/data_iterator.h"
#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"
#include "platform/export.h"

namespace qk {
class TrailingSync;
}

// The PC side of terminal file requests: maps terminal names to PC paths
// below an endpoint's folders, receives every incoming file into a private
// work file first, serves files and drive images, and answers rename, delete,
// free-space, compress and file-list requests.
//
// Names come from one of two places. A peer name (NameOrigin::kPeer) is what a
// terminal sent: CP932 bytes, resolved strictly inside its folder (no absolute
// names, drive prefixes, "..", control bytes, and no symlink leading out; see
// platform/confine.h). A local name (NameOrigin::kLocal) is what the program's
// own caller passed: a UTF-8 PC path, used as it is when absolute.

// What the file library needs from an endpoint. A null endpoint, or empty
// folders, means "no folder prefix": names are relative to the current folder.
struct FileEndpoint {
  std::string send_folder;  // files the terminal asks for
  std::string recv_folder;  // files the terminal hands over
  uint32_t log_option = 0;  // log-file option word for the log-image converter
};

enum class NameOrigin { kLocal, kPeer };

// Kinds of MapPcPath.
enum PcPathKind : int {
  kPcSendFolder = 0,
  kPcRecvFolder = 1,
  kPcTempFolder = 2,  // the private temporary folder + the file-name part
  kPcTerminalName = 3,
};

// Drive images 0 to 5.
QK_EXPORT extern const char* const kDriveImageNames[6];
constexpr char kParamImageName[] = "./param.img";
constexpr char kLogFilePrefix3[] = "_l0gfile_";  // terminal drive 3
constexpr char kLogFilePrefix4[] = "_l4gfile_";  // terminal drive 4
constexpr int kMaxOpenFileLibs = 3;
constexpr int kFileListRecords = 7;

// The first character minus '0' when the second is ':', else 2.
QK_EXPORT int DriveOfName(std::string_view name);
// 3 for a name beginning "_l0gfile_", 4 for "_l4gfile_", else 0.
QK_EXPORT int LogFileKind(std::string_view name);
// "_l0gfile_" + local (drive 3), "_l4gfile_" + local (drive 4), at most 247
// bytes of `local` (cut at a character boundary); other drives: `local`.
// A null `local` counts as empty.
QK_EXPORT std::string LogFileLocalName(int drive, const char* local);

// Every character a valid long-file-name character or '\', ':' only as the
// second character; CP932 double-byte characters are taken whole (a trailing
// lone lead byte is invalid).
QK_EXPORT bool IsValidTerminalName(std::string_view name);

// The PC path of `name` (see PcPathKind). Local names: an absolute name is
// returned unchanged; kinds 0 and 1 prefix the endpoint's folder; kind 3 is
// kind 0 unless the name has a "d:" prefix whose drive is not 0 to 4, then it
// is used unchanged. Peer names: always inside the folder ("." without one);
// kind 3 with a drive prefix 5 to 9 resolves the rest in the current folder,
// other prefixes (drives 1 to 4, letters) are refused. nullopt: refused.
QK_EXPORT std::optional<std::string> MapPcPath(const FileEndpoint* ep, std::string_view name,
                                               int kind, NameOrigin origin);

// MapPcPath of a name that opens as a plain file for reading (a peer's name
// without any step leading out of its folder); nullopt otherwise. For code
// that hands the path on to a reader of its own.
QK_EXPORT std::optional<std::string> MapReadablePcPath(const FileEndpoint* ep,
                                                       std::string_view name, int kind,
                                                       NameOrigin origin);

// A per-user folder (mode 0700) below the system temporary folder holding
// the receive work files, drive-image copies and kind-2 paths. Empty when it
// cannot be made safely (not ours, not a folder).
QK_EXPORT std::string PcTempFolder();
// Name prefix of the receive work files there (owned temporary files,
// platform/tempfile.h).
inline constexpr char kReceiveWorkPrefix[] = "_cm";

// File-name part of a PC path (after the last '/').
QK_EXPORT std::string FileNamePart(std::string_view path);
// Replaces the extension of the file-name part (from its last '.') with
// `ext` (which includes its dot), or appends `ext` when there is none.
QK_EXPORT std::string ReplaceExtension(std::string_view path, std::string_view ext);

// A file of one transfer. Opening counts against a process-wide limit of
// three open files; Close (once, however often it is called) gives the slot
// back. Not copyable.
class QK_EXPORT FileLib : public DataIterator {
 public:
  FileLib();
  ~FileLib() override;
  FileLib(const FileLib&) = delete;
  FileLib& operator=(const FileLib&) = delete;

  // "r": opens the file a terminal asked for (kind 3, a leading "0:" dropped).
  // "w": remembers the destination (kind 1) and opens a fresh private work
  // file; the destination is written only by FinishReceive. The work file is
  // synced in the background while it arrives (qk::TrailingSync),
  // so the sync in FinishReceive has only the tail left to do.
  bool OpenForTransfer(const FileEndpoint* ep, std::string_view name, const char* mode,
                       NameOrigin origin);
  // Opens drive image `index` (0 to 5) in the send folder for reading.
  bool OpenDriveImage(const FileEndpoint* ep, int index);

  long Read(void* buffer, long capacity) override;  // -1 when nothing is open
  // Write: -1 when nothing is open, the write failed, or a background sync
  // of the work file failed (the receive must fail then).
  long Write(const void* data, long n) override;
  void Close();

  // After a receive: with an archive name the work file is taken as a
  // single-entry ZIP archive and unpacked into the destination; a work file
  // that is no archive, or no archive name, is stored as received. The
  // destination is replaced only by a complete file whose bytes were synced
  // to disk first (a failed sync, in the background or at the end, stores
  // nothing). True when stored.
  bool FinishReceive(const char* archive);
  // After a drive image (or log file) was received: drives 3 and 4 go through
  // the log-image converters into the receive folder; the image is then kept
  // in PcTempFolder() under its image name. The converter's result, 1 for
  // other drives, 0 for a bad index.
  int FinishDriveImage(const FileEndpoint* ep, int index);

  // The fixed file-list answer: StartFileList returns 7; each
  // NextFileListRecord fills the next record (drive digit in front) and
  // returns 1, then 0 after the seventh.
  int StartFileList(const FileEndpoint* ep, int drive);
  int NextFileListRecord(QKCOMM_FileInfo* out);

  bool is_open() const { return fd_ >= 0; }
  // The file being read, or the destination of a receive.
  const std::string& path() const { return path_; }

 private:
  // Stops the background syncs of a receive; false when one failed.
  bool EndTrailingSync();

  int fd_ = -1;
  bool counted_ = false;
  std::string path_;
  std::string dest_folder_;  // for a peer destination: the folder it must stay in
  std::string dest_rel_;     // ...and its name below that folder
  std::string work_path_;    // the work file this object made
  std::unique_ptr<qk::TrailingSync> trailing_sync_;  // of the work file, while it is written
  int list_count_ = 0;
};

// Size of the file `name` (kind 3, "0:" dropped): -1 when absent,
// QKCOMM_BIGDATA when it has 2^31 bytes or more.
QK_EXPORT int32_t FileSizeOnPc(const FileEndpoint* ep, std::string_view name, NameOrigin origin);
// The same for drive image `index`; -1 for an index above 5.
QK_EXPORT int32_t DriveImageSize(const FileEndpoint* ep, int index);
// The smaller free space of the temporary folder's and the receive folder's
// volumes, each capped at 2147483647; -1 when either query fails.
QK_EXPORT int32_t FreeSpaceOnPc(const FileEndpoint* ep);
// Moves a file inside the receive folder; never replaces an existing target.
QK_EXPORT QKCOMM_RESULT RenameOnPc(const FileEndpoint* ep, std::string_view old_name,
                                   std::string_view new_name, NameOrigin origin);
QK_EXPORT QKCOMM_RESULT DeleteOnPc(const FileEndpoint* ep, std::string_view name,
                                   bool from_send_folder, NameOrigin origin);
// Single-entry archive of the record's source; the record's sizes are filled
// in every case. Text fields are CP932 for a peer record, UTF-8 for a local one.
QK_EXPORT QKCOMM_RESULT CompressOnPc(const FileEndpoint* ep, QKCOMM_COMPRESS_INFO* info,
                                     NameOrigin origin);
// Unpacks the record's archive beside it (under its stored entry name); the
// record's destination receives the output path, in the record's encoding
// (a path it cannot hold fails the request).
QK_EXPORT QKCOMM_RESULT UnCompressOnPc(const FileEndpoint* ep, QKCOMM_UNCOMPRESS_INFO* info,
                                       NameOrigin origin);
// Stores a received parameter block as "./param.img". True when stored.
QK_EXPORT bool StoreParamImage(const void* bytes, std::size_t count);
// Deletes a file, retrying while it is busy (4 attempts, 50 ms apart). True
// when the file is gone.
QK_EXPORT bool DeleteFileRetrying(const std::string& path);

// Test seams: the volume query of FreeSpaceOnPc, the file sync of
// FinishReceive, the chunk and sync call of the background syncs of a work
// file (taken when it is opened) and the log-image converters of
// FinishDriveImage (null or 0 restores the real ones).
using StatvfsFn = int (*)(const char*, struct statvfs*);
QK_EXPORT void SetStatvfsForTest(StatvfsFn fn);
using SyncFn = int (*)(int fd);
QK_EXPORT void SetSyncForTest(SyncFn fn);
QK_EXPORT void SetTrailingSyncForTest(std::size_t chunk, SyncFn fn);
using LogImageConverterFn = int (*)(const std::string& image, const std::string& out_folder,
                                    uint32_t option);
QK_EXPORT void SetLogImageConvertersForTest(LogImageConverterFn first, LogImageConverterFn second);
