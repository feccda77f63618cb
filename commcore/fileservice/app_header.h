#pragma once
// The PC's answers to a terminal's application queries: which application
// file (".sb3" or ".xho") lies in a folder of the send folder, with which
// version and title, and which version a system-update file carries.
#include <cstdint>
#include <string>

#include "commcore/fileservice/file_lib.h"
#include "commcore/message/connect_messages.h"
#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"
#include "platform/export.h"

// The 34 characters of the header text and its terminating zero: 35 bytes
// are compared.
inline constexpr char kAppHeaderText[] = "ZORVANE HANDY TERMINAL APPLICATION";
inline constexpr std::size_t kAppHeaderSize = 35;
static_assert(sizeof kAppHeaderText == kAppHeaderSize);
inline constexpr char kSystemProgramSignature[] = "SYSPG";

// Kinds of ReadAppHeader.
constexpr int kAppSb3 = 1;
constexpr int kAppXho = 2;

// Identity read from an application file.
struct AppIdentity {
  uint8_t major = 0;
  uint8_t minor = 0;
  std::string title;  // bytes as stored (at most 62)
};

// The first entry of `folder` matching `pattern` ("*" any run, "?" one
// character; letters in either case, as the terminals' PC side always
// matched). Entries are taken in byte order of their names, so the answer
// does not depend on the file system. The first being a folder: false.
QK_EXPORT bool FindFirstMatching(const std::string& folder, const std::string& pattern,
                                 std::string* name);

// Reads the identity of the application file `path` of `kind`: 0, -2 (not
// an application file of that kind, or too short), -3 (cannot be opened).
QK_EXPORT int ReadAppHeader(const std::string& path, int kind, AppIdentity* out);

// The first "*.sb3" or "*.xho" file of `folder` (one trailing '/' removed)
// and its identity: 0; -1 for no match or another pattern; -2 or -3 as
// ReadAppHeader (a file that cannot be opened is tried 20 times, 50 ms
// apart).
QK_EXPORT int FindAppFile(const std::string& folder, const std::string& pattern, AppIdentity* out,
                          std::string* file_name);

// Results of AppQuery.
constexpr int kAppSame = 1;
constexpr int kAppNone = 2;
constexpr int kAppDifferent = 3;

// Answers a terminal's update query: the application file in the sub-folder
// `request.path` (CP932, confined to the send folder) goes into `reply`:
// versions, title, and the sub-folder joined with the file name. 1 same
// application as the request, 2 none found, 3 different.
QK_EXPORT int AppQuery(const FileEndpoint* ep, const QKCOMM_APP_INFO& request, QKCOMM_APP_INFO* reply);

// Fills the version text (and for a system program the kind character, the
// record's byte 269) of the system-update file the record names (CP932,
// confined to the send folder): 0 or QKCOMM_FILENOTFOUND.
QK_EXPORT QKCOMM_RESULT SysUpVersion(const FileEndpoint* ep, SysUpVersionRecord* record);
