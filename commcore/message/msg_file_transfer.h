#pragma once
// How files are readied before they go to a terminal. Application and master
// files may be converted first (into a temporary file that is deleted after
// sending); the conversion worker installs that step. Until then a file is
// sent as it lies.
#include <string>

#include "commcore/fileservice/file_lib.h"
#include "commcore/qkcomm_result.h"
#include "platform/export.h"

class CommTerm;

// Readies `name` (of `origin`) for sending to `terminal_name`. On 0,
// `*send_path` is the file to send and `*temporary` tells whether it is a
// temporary local file made for this transfer. A failure is the transfer's
// result.
using SendPreparer = QKCOMM_RESULT (*)(CommTerm* term, const std::string& name,
                                       const std::string& terminal_name, NameOrigin origin,
                                       std::string* send_path, bool* temporary);

// Process-wide; set once at start-up (null restores the plain one).
QK_EXPORT void SetSendPreparer(SendPreparer preparer);

// The drives MacClone sends, in order; the last three carry the flag.
inline constexpr unsigned char kCloneDrives[8] = {10, 11, 12, 13, 9, 0, 1, 2};
