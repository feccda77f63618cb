#pragma once
// Files that are not sent as they lie in the send folder: an application in
// S-record text (".mot", ".xho") becomes its memory image, and a master file
// with an index-definition file (same name, ".idx") beside it becomes a
// search file. The conversion runs on a worker thread while the requesting
// endpoint keeps the link alive every 500 ms.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "commcore/fileservice/file_lib.h"
#include "commcore/qkcomm_result.h"
#include "platform/export.h"

// What a conversion needs from the endpoint that waits for it. The
// endpoints implement it (see convert_endpoint.h); tests use a fake.
class QK_EXPORT ConversionEndpoint {
 public:
  virtual ~ConversionEndpoint();
  // The endpoint's folders (the send folder is where files are looked up).
  virtual FileEndpoint Folders() const = 0;
  // Whose names the endpoint hands over: the terminal's or its caller's.
  virtual NameOrigin Origin() const = 0;
  // Sends one keep-alive on the link; 0 or the failure.
  virtual QKCOMM_RESULT KeepAlive() = 0;
};

// Prepares `*pc_name` for sending to `terminal_name`. `*converted` := 0.
// - ".xho"/".mot" (any case): converted from S-records;
// - another name for drive 0: QKCOMM_CONVERT_FAILED;
// - a name with a ".idx" file beside it: indexed into a search file;
// - anything else: 0, sent unchanged.
// On a conversion `*pc_name` becomes the absolute path of the converted
// file in the private temporary folder (a local name: the caller sends it
// and deletes it afterwards) and `*converted` := 1. Failures:
// QKCOMM_CONVERT_FAILED, QKCOMM_FILENOTFOUND (no source), QKCOMM_BIGDATA
// (unexpected converter result), or the keep-alive's failure. A conversion
// abandoned after a failed keep-alive is cancelled and deletes its own
// output; no thread is ever killed.
QK_EXPORT QKCOMM_RESULT ConvertForSending(ConversionEndpoint& ep, std::string* pc_name,
                                          std::string_view terminal_name, int* converted);

// One conversion, shared by the waiting endpoint and the worker thread.
struct ConversionJob {
  std::string source;      // the file in the send folder
  std::string output;      // the work output path
  std::string definition;  // the index definition (search files only)
  std::atomic<bool> cancel{false};
  std::atomic<int> converted{0};
};

// The worker thread procedures; their result is a QKCOMM_RESULT. The job's
// output exists only when the job ends with converted = 1 and uncancelled.
QK_EXPORT QKCOMM_RESULT SRecordWorker(ConversionJob& job);
QK_EXPORT QKCOMM_RESULT SearchFileWorker(ConversionJob& job);

// The work output path of `source`: the private temporary folder + the
// source's file name padded with blanks to 50 characters + the process id
// as "%08x". Empty when the temporary folder cannot be made.
QK_EXPORT std::string WorkOutputPath(const std::string& source);
// Name prefix of the staging files a conversion writes its output to first
// (owned temporary files, platform/tempfile.h).
inline constexpr char kStagingPrefix[] = "_cv";

// Removes from the private temporary folder what processes that were
// killed left there: receive work files, conversion staging files and work
// outputs whose owner process has ended. Files of running processes stay.
// Host programs call it when they start. The number removed.
QK_EXPORT std::size_t RemoveOrphanedWorkFiles();

// Test seams: the converters the workers call (null restores the real ones).
using SRecordConvertFn = int (*)(const std::string& source, const std::string& output);
using SearchFileFn = int (*)(const std::string& master, const std::string& definition,
                             const std::string& output);
QK_EXPORT void SetConvertersForTest(SRecordConvertFn srecord, SearchFileFn search);
