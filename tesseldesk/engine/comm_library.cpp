/*
 * Gives the engine one switchable entry point to the communication library. Comm returns the
 * installed CommLibrary or, when none is installed, a single default instance created on first
 * use. SetCommLibrary swaps the installed one under the same mutex. Each CommLibrary member passes
 * its arguments unchanged to the qkcomm function and returns its result, except
 * ReadTransProgress2, which reduces the result to a bool.
 */
#include "tesseldesk/engine/comm_library.h"

#include <mutex>

namespace tesseldesk {
namespace {

// The mutex guards only the pointer copy, not calls made through the library. Calls therefore run
// unlocked and may overlap.
std::mutex g_mu;
// Null means no library is installed, so Comm falls back to the default.
std::shared_ptr<CommLibrary> g_library;

std::shared_ptr<CommLibrary> Real() {
  // A function-local static is initialised once, even with several threads calling, so every
  // fallback shares this one instance.
  static const std::shared_ptr<CommLibrary> real = std::make_shared<CommLibrary>();
  return real;
}

}  // namespace

std::shared_ptr<CommLibrary> Comm() {
  std::lock_guard<std::mutex> lock(g_mu);
  // A copy of the shared_ptr is returned, which keeps the library alive for the caller even if
  // SetCommLibrary replaces it meanwhile.
  return g_library ? g_library : Real();
}

std::shared_ptr<CommLibrary> SetCommLibrary(std::shared_ptr<CommLibrary> library) {
  std::lock_guard<std::mutex> lock(g_mu);
  // After the swap, `library` holds the previously installed one, which may be null.
  std::swap(g_library, library);
  // A null previous library is reported as the default instance. Handing that value back to
  // SetCommLibrary installs the default explicitly, with the same effect as null.
  return library ? library : Real();
}

QKCOMM_RESULT CommLibrary::SearchCradle(uint32_t bits, int* count) { return qkcommSearchCradle(bits, count); }
int CommLibrary::GetCradleNext(QKCOMM_HTInfo* info) { return qkcommGetCradleNext(info); }
QKCOMM_HANDLE CommLibrary::CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) {
  return qkcommCreateHTHandle(info, param);
}
QKCOMM_RESULT CommLibrary::CloseHTHandle(QKCOMM_HANDLE h) { return qkcommCloseHTHandle(h); }
QKCOMM_RESULT CommLibrary::GetHTInfo(QKCOMM_HANDLE h, QKCOMM_HTInfo* info, QKCOMM_Param* param) {
  return qkcommGetHTInfo(h, info, param);
}
QKCOMM_RESULT CommLibrary::SetLogFileOption(QKCOMM_HANDLE h, uint32_t option) {
  return qkcommSetLogFileOption(h, option);
}
QKCOMM_RESULT CommLibrary::Connect(QKCOMM_HANDLE h, uint32_t t) { return qkcommConnect(h, t); }
QKCOMM_RESULT CommLibrary::Disconnect(QKCOMM_HANDLE h, uint32_t t) { return qkcommDisconnect(h, t); }
QKCOMM_RESULT CommLibrary::IsConnect(QKCOMM_HANDLE h) { return qkcommIsConnect(h); }
QKCOMM_RESULT CommLibrary::Cancel(QKCOMM_HANDLE h) { return qkcommCancel(h); }
QKCOMM_RESULT CommLibrary::Listen(QKCOMM_HANDLE h) { return qkcommListen(h); }
QKCOMM_RESULT CommLibrary::StopListening(QKCOMM_HANDLE h) { return qkcommStopListening(h); }
QKCOMM_RESULT CommLibrary::PutFile(QKCOMM_HANDLE h, const char* local, const char* term, uint32_t t) {
  return qkcommPutFile(h, local, term, t);
}
QKCOMM_RESULT CommLibrary::PutFile_Compress(QKCOMM_HANDLE h, const char* local, const char* term, uint32_t t) {
  return qkcommPutFile_Compress(h, local, term, t);
}
QKCOMM_RESULT CommLibrary::GetFile(QKCOMM_HANDLE h, const char* term, const char* local, uint32_t t) {
  return qkcommGetFile(h, term, local, t);
}
QKCOMM_RESULT CommLibrary::GetFile_Compress(QKCOMM_HANDLE h, const char* term, const char* local, uint32_t t) {
  return qkcommGetFile_Compress(h, term, local, t);
}
QKCOMM_RESULT CommLibrary::GetLogFiles(QKCOMM_HANDLE h, uint8_t selector, uint32_t t) {
  return qkcommGetLogFiles(h, selector, t);
}
QKCOMM_RESULT CommLibrary::FindFile(QKCOMM_HANDLE h, uint8_t drive, int* count, uint32_t t) {
  return qkcommFindFile(h, drive, count, t);
}
QKCOMM_RESULT CommLibrary::FindFileNext(QKCOMM_HANDLE h, QKCOMM_FileInfo* info) {
  return qkcommFindFileNext(h, info);
}
QKCOMM_RESULT CommLibrary::RenameFile(QKCOMM_HANDLE h, const char* old_name, const char* new_name, uint32_t t) {
  return qkcommRenameFile(h, old_name, new_name, t);
}
QKCOMM_RESULT CommLibrary::RemoveFile(QKCOMM_HANDLE h, const char* name, uint32_t t) {
  return qkcommRemoveFile(h, name, t);
}
QKCOMM_RESULT CommLibrary::StopRemoteServer(QKCOMM_HANDLE h, QKCOMM_RESULT code, uint32_t t) {
  return qkcommStopRemoteServer(h, code, t);
}
bool CommLibrary::ReadTransProgress2(uint32_t address, QKCOMM_TransProgress2* out) {
  // Only a returned 1 counts as success; any other value, 0 included, gives false.
  return qkcommReadTransProgress2(address, out) == 1;
}

}  // namespace tesseldesk
