#pragma once
// The terminal-management file: the XML form of a list of terminal update
// records. A Shift_JIS document (read and written through the CP932
// handler), elements only: the root `TerminalManagement` holds one
// `TerminalProperty` per record with the record's items in a fixed order,
// each on its own line indented by TABs (explicit text nodes).
//
// These are plain functions: a program may read and write the file without
// starting the update manager (no store, no watch thread). Reading never
// expands entities and never loads anything from the network.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"
#include "raptlib/mylist.h"
#include "raptlib/rapt_info.h"

// Results: 0, or a negative COM-style error code of the step that failed.
constexpr int32_t kTermFileFailed = int32_t(0x80004005);       // E_FAIL: not loaded or not saved
constexpr int32_t kTermFileOutOfMemory = int32_t(0x8007000E);  // E_OUTOFMEMORY
constexpr int32_t kTermFileBadText = int32_t(0x80070057);  // E_INVALIDARG: a text CP932 cannot hold

// Writes the records of `list` (in order) to `path`, replacing the file
// crash-safe; on failure an existing file is left as it was.
QK_EXPORT int CreateTermManageFile(const char* path, const mylist<CRaptInfo>& list);
int CreateTermManageFile(const std::string& path, const CRaptInfo* records, int count);

// Reads `path` and appends every valid `TerminalProperty` to `list`;
// `*skipped` (set to 0 first) counts the ones left out as invalid. A file
// that cannot be loaded gives kTermFileFailed; records appended before an
// error stay in the list.
QK_EXPORT int ReadTermManageFile(const char* path, mylist<CRaptInfo>* list, int* skipped);
int ReadTermManageFile(const std::string& path, std::vector<CRaptInfo>* list, int* skipped);

// A subnet mask: from the top bit of the first byte, a run of one bits
// followed only by zero bits; all ones refused, all zeros accepted. The
// address is in record order (first octet in the lowest byte).
bool IsValidSubnetMask(uint32_t mask);
// At most 32 characters, each byte 0x24..0x7E.
bool IsValidEssid(const char* essid);
