/*
 * Writes the terminal setup files for one terminal-setup setting into its send folder, and for the
 * exported entry loads that setting from a settings file first. CSetupFileWriter::Write drives the
 * run. It makes sure the folder exists and removes optional files the setting no longer produces.
 * It then builds each record, encodes it with EncodeSettingRecord and replaces its file, and ends
 * with the file list. FileSet decides which optional files exist, so the removal of stale files,
 * the list text and the writing all use the same five names. Every failure goes through Fail,
 * which records one page message and an errno.
 */
#include "tesseldesk/engine/setup_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/term_records.h"

namespace tesseldesk {
namespace {

// Both modes give access to the owner alone.
constexpr unsigned kSetupFileMode = 0600;
constexpr unsigned kNewFolderMode = 0700;

// The four messages of a certificate file: not found, read failed, compress
// failed, create failed.
uint32_t CertMessageBase(CertKind kind) {
  // Callers add 1, 2 or 3 to this base for read, compress and create, matching the consecutive ids
  // of the enum (7072-7075 for the client certificate); a value outside the three kinds gives 0.
  switch (kind) {
    case CertKind::kClientCertificate: return kMsgClientCertNotFound;
    case CertKind::kRootCertificate: return kMsgRootCertNotFound;
    case CertKind::kPrivateKey: return kMsgPrivateKeyNotFound;
  }
  return 0;
}

std::string CertFileName(CertKind kind) { return std::string(CertInfo(kind).base_name) + ".cfg"; }

// The certificate files in the order they are written.
constexpr CertKind kCertOrder[] = {CertKind::kClientCertificate, CertKind::kRootCertificate, CertKind::kPrivateKey};

// Always false, so a caller can end with return Fail(...); a null `failure` only drops the
// details.
bool Fail(SetupFileFailure* failure, uint32_t message, int error = 0) {
  if (failure) *failure = SetupFileFailure{message, error};
  return false;
}

// A folder text without its trailing '/' (the root stays "/").
std::string WithoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// stat follows symbolic links, so a link to a folder counts as a folder; any stat error counts as
// no folder.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A terminal or PC name that fits one line of the file list.
bool FitsListLine(const std::string& name, bool is_terminal_name) {
  // Control bytes would break the CR LF lines. '<' joins the terminal name to the PC name on a
  // line, so it is refused only in the terminal name.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || (is_terminal_name && c == '<')) return false;
  return true;
}

}  // namespace

// Slot 0 is always the common record, and empty strings mark files not produced. Write pairs slots
// 1 to 4 with its stale-file names, so their order must stay.
std::array<std::string, 5> CSetupFileWriter::FileSet() const {
  std::array<std::string, 5> set;
  set[0] = kTermCommonFileName;
  if (param_.SendTermIP == 1) set[1] = kTermConfigFileName;
  for (std::size_t i = 0; i < 3; ++i)
    if (AuthorityNeedsCert(param_.Authority, kCertOrder[i])) set[2 + i] = CertFileName(kCertOrder[i]);
  return set;
}

std::optional<std::string> CSetupFileWriter::FileListText() const {
  std::string text;
  for (const std::string& name : FileSet()) text += name + "\r\n";
  for (const CFileCmd& cmd : param_.commands) {
    if (!FitsListLine(cmd.RemoteFileName, true) || !FitsListLine(cmd.LocalFileName, false)) return std::nullopt;
    // The byte checks run on the UTF-8 text before conversion; a character CP932 lacks makes the
    // conversion fail, and the whole list is refused.
    auto line = qk::cp::Utf8ToCp932(cmd.RemoteFileName + "<" + cmd.LocalFileName);
    if (!line) return std::nullopt;
    text += *line + "\r\n";
  }
  return text;
}

bool CSetupFileWriter::Write(SetupFileFailure* failure) const {
  // An empty folder would mean the root folder: only a hand-edited settings
  // file holds one.
  if (param_.SendDir.empty()) return Fail(failure, kMsgSendFolderFailed);
  const std::string folder = AddBackslash(param_.SendDir);
  const std::string bare = WithoutTrailingSlashes(folder);
  // `bare`, without the trailing '/', is given to stat and to creation; `folder` keeps its ending
  // because it is the prefix of each file path.
  if (!IsFolder(bare)) {
    errno = 0;
    CreateFolderTree(bare, kNewFolderMode);
    if (!IsFolder(bare)) return Fail(failure, kMsgSendFolderFailed, errno);
  }

  // A file of an earlier run that these settings no longer produce would be
  // taken by the terminal all the same: it goes first.
  const auto set = FileSet();
  const std::string optional_names[] = {kTermConfigFileName, CertFileName(kCertOrder[0]), CertFileName(kCertOrder[1]),
                                        CertFileName(kCertOrder[2])};
  const uint32_t create_messages[] = {kMsgConfigCreateFailed, CertMessageBase(kCertOrder[0]) + 3,
                                      CertMessageBase(kCertOrder[1]) + 3, CertMessageBase(kCertOrder[2]) + 3};
  // set[1 + i] and optional_names[i] name the same file, so a slot FileSet left empty is removed.
  // ENOENT means the file was never there; any other failed removal reports that file's create
  // message.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!set[1 + i].empty()) continue;
    if (::unlink((folder + optional_names[i]).c_str()) != 0 && errno != ENOENT)
      return Fail(failure, create_messages[i], errno);
  }

  auto put = [&](const std::string& name, const std::string& bytes, uint32_t create_message) {
    if (!qk::fileio::WriteFileAtomic(folder + name, bytes, kSetupFileMode))
      return Fail(failure, create_message, errno);
    return true;
  };

  auto common = BuildTermCommonBytes(param_);
  // A record the settings cannot fill and a failed encoding both end as nullopt and share the
  // compress message.
  auto common_encoded = common ? EncodeSettingRecord(common->data(), common->size()) : std::nullopt;
  if (!common_encoded) return Fail(failure, kMsgCommonCompressFailed);
  if (!put(kTermCommonFileName, *common_encoded, kMsgCommonCreateFailed)) return false;

  if (param_.SendTermIP == 1) {
    auto config = BuildTermConfigRecord(param_.TermIP);
    std::optional<std::string> encoded;
    if (config) {
      TermConfigBytes bytes = EncodeTermConfigRecord(*config);
      encoded = EncodeSettingRecord(bytes.data(), bytes.size());
    }
    if (!encoded) return Fail(failure, kMsgConfigCompressFailed);
    if (!put(kTermConfigFileName, *encoded, kMsgConfigCreateFailed)) return false;
  }

  for (CertKind kind : kCertOrder) {
    if (!AuthorityNeedsCert(param_.Authority, kind)) continue;
    const CertKindInfo& info = CertInfo(kind);
    const uint32_t base = CertMessageBase(kind);
    CertFileRecord record;
    record.type = info.type;
    record.name = std::string(info.base_name) + info.extension;
    // param_.*info.path picks the kind's path field from the setting. A source that is too large
    // shares the compress message base + 2 with a failed encoding.
    switch (ReadCertFile(param_.*info.path, kSetupCertMaxData, &record.data)) {
      case CertReadResult::kOk: break;
      case CertReadResult::kNotFound: return Fail(failure, base, errno);
      case CertReadResult::kReadFailed: return Fail(failure, base + 1, errno);
      case CertReadResult::kTooLarge: return Fail(failure, base + 2);
    }
    auto bytes = EncodeCertFileRecord(record);
    auto encoded = bytes ? EncodeSettingRecord(bytes->data(), bytes->size()) : std::nullopt;
    if (!encoded) return Fail(failure, base + 2);
    if (!put(CertFileName(kind), *encoded, base + 3)) return false;
  }

  // Written last, after every file it names: a failure before this point leaves the earlier list
  // in place.
  auto list = FileListText();
  if (!list) return Fail(failure, kMsgFileListFailed);
  return put(kSetupFileListName, *list, kMsgFileListFailed);
}

}  // namespace tesseldesk

int MakeSetupFilesFromIni(const char* ini_path) {
  using tesseldesk::CParamData;
  // A null or empty path, a path that is not a regular file, or one this process cannot read gives
  // 0 before anything is loaded.
  if (ini_path == nullptr || *ini_path == '\0') return 0;
  struct stat st {};
  if (::stat(ini_path, &st) != 0 || !S_ISREG(st.st_mode) || ::access(ini_path, R_OK) != 0) return 0;
  CParamData params(ini_path);
  // The targets play no part in the setup files; a list that is not empty
  // in memory keeps the loader from searching this PC for communication
  // units.
  params.TermSetParam.targets.assign(1, tesseldesk::SCommTarget{});
  params.LoadTermSetParam();
  // No failure pointer is passed, so the caller learns only success or failure, not the message.
  return tesseldesk::CSetupFileWriter(params.TermSetParam).Write() ? 1 : 0;
}
