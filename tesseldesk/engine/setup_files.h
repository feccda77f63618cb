#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/export.h"
#include "tesseldesk/engine/param_data.h"

// The terminal setup files: what a terminal in its receive-all-from-PC mode
// takes from the send folder of the terminal-setup settings. Each ".cfg"
// file holds exactly the encoded form (setting_encoder.h) of one setting
// record (term_records.h); "__filelist__.txt" names them and the files of
// the command list:
//   line 1  "__termcommon__.cfg"
//   line 2  "__termconfig__.cfg" when SendTermIP is 1, else empty
//   line 3  "_client_certificate.cfg" with WPA-TLS, else empty
//   line 4  "_root_certificate.cfg" with WPA-PEAP or WPA-TLS, else empty
//   line 5  "_private_key.cfg" with WPA-TLS, else empty
//   then one line "<terminal file name><<PC file name>" per command,
// every line ending in CR LF, in CP932.
namespace tesseldesk {

inline constexpr char kTermCommonFileName[] = "__termcommon__.cfg";
inline constexpr char kTermConfigFileName[] = "__termconfig__.cfg";
inline constexpr char kSetupFileListName[] = "__filelist__.txt";

// Messages of the terminal setup page for the failures of the writer.
enum SetupFileMessage : uint32_t {
  kMsgFileListFailed = 7067,
  kMsgCommonCompressFailed = 7068,
  kMsgCommonCreateFailed = 7069,
  kMsgConfigCompressFailed = 7070,
  kMsgConfigCreateFailed = 7071,
  kMsgClientCertNotFound = 7072,  // then read, compress and create failed: 7073-7075
  kMsgRootCertNotFound = 7076,    // 7077-7079
  kMsgPrivateKeyNotFound = 7080,  // 7081-7083
  kMsgSendFolderFailed = 7098,
};

// Largest source file a certificate setup file takes.
inline constexpr std::size_t kSetupCertMaxData = 8192;

struct SetupFileFailure {
  uint32_t message_id = 0;  // the page's message (SetupFileMessage)
  int error = 0;            // errno of a file-system failure, else 0
};

// Writes the setup files of one terminal-setup setting. The setting is read,
// never changed; it must outlive the writer.
class CSetupFileWriter {
 public:
  explicit CSetupFileWriter(const CParamData::CTermSetParam& param) : param_(param) {}

  // Writes every setup file into SendDir, in the order common record,
  // terminal address, client certificate, root certificate, private key,
  // file list. A missing send folder is created first (new folders mode
  // 0700; an empty SendDir fails with the folder's message); setup files an earlier run left that these settings no longer
  // produce are removed; each file is replaced whole (mode 0600), never
  // left half-written. False at the first failure, with its message in
  // `*failure`; files written before it stay. A record the settings cannot
  // fill exactly (term_records.h), a certificate source larger than 8192
  // bytes, or an encoded record outside 1..2953 bytes fails with the
  // record's compress message.
  bool Write(SetupFileFailure* failure = nullptr) const;

  // Lines 1-5 of the file list: the setup-file names these settings
  // produce, "" for a file not written.
  std::array<std::string, 5> FileSet() const;

  // The file list's bytes; nullopt when a command's name cannot be written
  // as one line (a control character, a '<' in the terminal name, or a
  // character CP932 cannot hold).
  std::optional<std::string> FileListText() const;

  CSetupFileWriter(const CSetupFileWriter&) = delete;
  CSetupFileWriter& operator=(const CSetupFileWriter&) = delete;

 private:
  const CParamData::CTermSetParam& param_;
};

}  // namespace tesseldesk

// Loads [TermInitParam] from the settings file `ini_path` and writes the
// setup files as the terminal setup page's start does. 1 when every file
// was written; 0 when the path is null, the file is missing or unreadable,
// or a file could not be written (see CSetupFileWriter::Write). Runs no
// search for communication units and shows nothing.
QK_EXTERN_C int MakeSetupFilesFromIni(const char* ini_path);
