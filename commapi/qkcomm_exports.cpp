// The exported functions. Each checks, in a fixed order, its arguments (those
// that need no handle), the handle, then the connection state, and passes the
// proxy's result back unchanged. The proxy is held for the call's length.
#include <cstring>

#include "commapi/api_library.h"
#include "commapi/qkcomm.h"
#include "commcore/transport/status_block.h"
#include "platform/message_window.h"

namespace {

using qk::api::ApiProxy;
using qk::api::Library;

// Static storage, so the pointer qkcommGetVersion returns stays valid for the library's lifetime.
constexpr const char kVersion[] = "4.7.6.1";
// Shorter needs the terminator within the limit: local paths up to 259 bytes, terminal names up to
// 255.
constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxTerminalName = 256;
// Added to a time-out to move the file through the archive; 30 becomes 1030.
constexpr uint32_t kCompressTimeout = 1000;

// The returned shared_ptr keeps the proxy alive for the whole call even if another thread closes
// the handle.
std::shared_ptr<ApiProxy> Find(QKCOMM_HANDLE h) { return Library::Get().handles().GetProxy(h); }

// state & 3 must be 1 (a connected client).
bool Connected(ApiProxy& p) { return (p.IsConnect() & 3) == 1; }

// strnlen reads at most `limit` bytes, so an unterminated buffer is not read past the limit.
bool Shorter(const char* s, std::size_t limit) { return strnlen(s, limit) < limit; }

// A name longer than 2 characters with ':' second names its drive first;
// that drive must be one of `drives`.
bool DriveAllowed(const char* name, const char* drives) {
  // "2:DATA" with drives "0125" passes and "3:DATA" fails; "AB", or a name whose second character
  // is not ':', passes unchecked. Because the length exceeds 2, name[0] is never the terminator.
  if (strnlen(name, 3) <= 2 || name[1] != ':') return true;
  return std::strchr(drives, name[0]) != nullptr;
}

// 30 with Shift held becomes 1030; 1030 stays as is, so a compress call is not shifted twice.
uint32_t ShiftRule(uint32_t t) {
  return Library::Get().shift_held() && t < kCompressTimeout ? t + kCompressTimeout : t;
}

// The body shared by the plain handle requests: t, H, S1.
template <class F>
QKCOMM_RESULT ConnectedCall(QKCOMM_HANDLE h, uint32_t t, F&& f) {
  // Order: zero time-out, then the handle, then the connection state; a bad time-out reports
  // QKCOMM_INCOMPLETE even for an unknown handle.
  if (t == 0) return QKCOMM_INCOMPLETE;
  auto p = Find(h);
  if (!p) return QKCOMM_NOTINITIALISED;
  if (!Connected(*p)) return QKCOMM_NOTCONNECT;
  return f(*p);
}

}  // namespace

QKCOMM_API QKCOMM_RESULT qkcommSearchHT(uint32_t notify_window, uint32_t notify_message, uint32_t port_bits,
                                        int* count) {
  // The last argument 0 or 1 selects the plain search or the one that also fetches version
  // information (qkcommSearchHT2).
  return Library::Get().search().Search(notify_window, notify_message, port_bits, count, 0);
}

QKCOMM_API QKCOMM_RESULT qkcommSearchHT2(uint32_t notify_window, uint32_t notify_message, uint32_t port_bits,
                                         int* count) {
  return Library::Get().search().Search(notify_window, notify_message, port_bits, count, 1);
}

QKCOMM_API int qkcommGetHTNext(QKCOMM_HTInfo* info) { return Library::Get().search().GetNext(info); }
QKCOMM_API int qkcommGetHTNext2(QKCOMM_HTInfo2* info) { return Library::Get().search().GetNext2(info); }

QKCOMM_API QKCOMM_HANDLE qkcommCreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) {
  if (!info || !param) return 0;
  // A notify window of 0 is allowed; any other value must name an existing window.
  if (param->notify_window != 0 && !qk::IsWindow(param->notify_window)) return 0;
  return Library::Get().handles().CreateHandle(*info, *param);
}

QKCOMM_API QKCOMM_RESULT qkcommCloseHTHandle(QKCOMM_HANDLE handle) {
  auto& handles = Library::Get().handles();
  if (!handles.GetProxy(handle)) return QKCOMM_NOTINITIALISED;
  // Runs before DeleteHandle because ReleaseLanListenPort looks the handle up in the table to find
  // its port. Returns 1, not QKCOMM_OK.
  handles.ReleaseLanListenPort(handle);
  handles.DeleteHandle(handle);
  return 1;
}

QKCOMM_API QKCOMM_RESULT qkcommGetHTInfo(QKCOMM_HANDLE handle, QKCOMM_HTInfo* info, QKCOMM_Param* param) {
  // Either pointer may be null, but not both.
  if (!info && !param) return QKCOMM_INCOMPLETE;
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  p->GetInfo(info, param, 0);
  return QKCOMM_OK;
}

QKCOMM_API QKCOMM_RESULT qkcommConnect(QKCOMM_HANDLE handle, uint32_t timeout) {
  if (timeout == 0) return QKCOMM_INCOMPLETE;
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  // Any nonzero connection state, connected or serving, refuses a new connect.
  if ((p->IsConnect() & 3) != 0) return QKCOMM_INUSE;
  return p->Connect(timeout);
}

QKCOMM_API QKCOMM_RESULT qkcommDisconnect(QKCOMM_HANDLE handle, uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.Disconnect(timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcommIsConnect(QKCOMM_HANDLE handle) {
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  return p->IsConnect() & 3;
}

QKCOMM_API QKCOMM_RESULT qkcommPutFile(QKCOMM_HANDLE handle, const char* local_path, const char* terminal_name,
                                       uint32_t timeout) {
  // local_path is required and terminal_name optional. Put allows drives 0, 1, 2 and 5; get allows
  // 0 to 5. Argument checks come before the handle lookup.
  if (timeout == 0 || !local_path || !Shorter(local_path, kMaxPath)) return QKCOMM_INCOMPLETE;
  if (terminal_name && (!Shorter(terminal_name, kMaxTerminalName) || !DriveAllowed(terminal_name, "0125")))
    return QKCOMM_INCOMPLETE;
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  if (!Connected(*p)) return QKCOMM_NOTCONNECT;
  return p->PutFile(local_path, terminal_name, ShiftRule(timeout));
}

QKCOMM_API QKCOMM_RESULT qkcommPutFile_Compress(QKCOMM_HANDLE handle, const char* local_path,
                                                const char* terminal_name, uint32_t timeout) {
  // Checked here because 0 + 1000 would pass qkcommPutFile's zero check.
  if (timeout == 0) return QKCOMM_INCOMPLETE;
  return qkcommPutFile(handle, local_path, terminal_name, timeout + kCompressTimeout);
}

QKCOMM_API QKCOMM_RESULT qkcommGetFile(QKCOMM_HANDLE handle, const char* terminal_name, const char* local_path,
                                       uint32_t timeout) {
  if (timeout == 0 || !terminal_name) return QKCOMM_INCOMPLETE;
  if (!Shorter(terminal_name, kMaxTerminalName) || !DriveAllowed(terminal_name, "012345"))
    return QKCOMM_INCOMPLETE;
  if (local_path && !Shorter(local_path, kMaxPath)) return QKCOMM_INCOMPLETE;
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  if (!Connected(*p)) return QKCOMM_NOTCONNECT;
  return p->GetFile(terminal_name, local_path, ShiftRule(timeout));
}

QKCOMM_API QKCOMM_RESULT qkcommGetFile_Compress(QKCOMM_HANDLE handle, const char* terminal_name,
                                                const char* local_path, uint32_t timeout) {
  // As for put: 0 + 1000 would otherwise pass qkcommGetFile's zero check.
  if (timeout == 0) return QKCOMM_INCOMPLETE;
  return qkcommGetFile(handle, terminal_name, local_path, timeout + kCompressTimeout);
}

QKCOMM_API QKCOMM_RESULT qkcommGetLogFiles(QKCOMM_HANDLE handle, uint8_t selector, uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.GetLogFiles(selector, timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcommFindFile(QKCOMM_HANDLE handle, uint8_t drive, int* count, uint32_t timeout) {
  if (timeout == 0) return QKCOMM_INCOMPLETE;
  // Unlike the put and get calls, the handle is checked before drive and count, so an unknown
  // handle gives QKCOMM_NOTINITIALISED even with a bad drive.
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  if (drive > 5 || !count) return QKCOMM_INCOMPLETE;
  if (!Connected(*p)) return QKCOMM_NOTCONNECT;
  return p->FindFile(drive, count, timeout);
}

// Takes no time-out; only the handle and the connection state are checked.
QKCOMM_API QKCOMM_RESULT qkcommFindFileNext(QKCOMM_HANDLE handle, QKCOMM_FileInfo* info) {
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  if (!Connected(*p)) return QKCOMM_NOTCONNECT;
  return p->FindFileNext(info);
}

QKCOMM_API QKCOMM_RESULT qkcommInitializeHT(QKCOMM_HANDLE handle, QKCOMM_InitInfo* info, uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.InitializeHT(info, timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcommRenameFile(QKCOMM_HANDLE handle, const char* old_name, const char* new_name,
                                          uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.RenameFile(old_name, new_name, timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcommRemoveFile(QKCOMM_HANDLE handle, const char* name, uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.RemoveFile(name, timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcomm_PutDriveImage(QKCOMM_HANDLE handle, uint8_t drive, uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.PutDriveImage(drive, timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcomm_ListenAll(QKCOMM_HANDLE handle) {
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  // Passes 1 to Listen. Unlike qkcommListen, it checks no connection state and starts no accept
  // thread.
  return p->Listen(1);
}

QKCOMM_API const char* qkcommGetVersion(void) { return kVersion; }

QKCOMM_API QKCOMM_RESULT qkcommCompressFile(QKCOMM_HANDLE handle, QKCOMM_COMPRESS_INFO* info, uint16_t where,
                                            uint32_t timeout) {
  // Only where = 0 needs a time-out and a connection; where = 1 with time-out 0 passes both
  // checks.
  if (where == 0 && timeout == 0) return QKCOMM_INCOMPLETE;
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  if (where == 0 && !Connected(*p)) return QKCOMM_NOTCONNECT;
  return p->CompressFile(info, where, timeout);
}

QKCOMM_API QKCOMM_RESULT qkcommUnCompressFile(QKCOMM_HANDLE handle, QKCOMM_UNCOMPRESS_INFO* info, uint16_t where,
                                              uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.UnCompressFile(info, where, timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcommSendMessage(QKCOMM_HANDLE handle, uint32_t a, uint32_t b, uint32_t c,
                                           uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.SendMessage(a, b, c, timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcommSendData(QKCOMM_HANDLE handle, uint32_t a, const uint8_t* data, uint32_t timeout) {
  return ConnectedCall(handle, timeout, [&](ApiProxy& p) { return p.SendData(a, data, timeout); });
}

QKCOMM_API QKCOMM_RESULT qkcommListen(QKCOMM_HANDLE handle) {
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  if ((p->IsConnect() & 3) != 0) return QKCOMM_INUSE;
  QKCOMM_RESULT r = p->Listen(0);
  // StartLanAcceptThread ignores handles that are not kind 11 and ports that already have a
  // thread.
  if (r == QKCOMM_OK) Library::Get().handles().StartLanAcceptThread(handle);
  return r;
}

QKCOMM_API QKCOMM_RESULT qkcommStopListening(QKCOMM_HANDLE handle) {
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  QKCOMM_RESULT r = p->StopListening();
  // The port is released whatever StopListening returned.
  Library::Get().handles().ReleaseLanListenPort(handle);
  return r;
}

QKCOMM_API QKCOMM_RESULT qkcommCancel(QKCOMM_HANDLE handle) {
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  // Only states 4 and 5 reach Cancel; every other state maps to a fixed result.
  switch (p->IsConnect()) {
    case 0:
    case 2:
      return QKCOMM_NOTCONNECT;
    case 1:
      return QKCOMM_INCOMPLETE;
    case 4:
    case 5:
      break;
    default:
      return QKCOMM_OTHER;
  }
  QKCOMM_RESULT r = p->Cancel();
  // As in qkcommStopListening, the listen port is released after the proxy's call.
  Library::Get().handles().ReleaseLanListenPort(handle);
  return r;
}

QKCOMM_API QKCOMM_RESULT qkcommSearchCradle(uint32_t unit_bits, int* count) {
  // The shift moves the unit bits 0x0400-0x2000 onto CradleFlag 1-8 and drops the COM bits 0-9;
  // 0x0C00 becomes 3, serial plus USB.
  if ((unit_bits & (QKCOMM_UNIT_SERIAL | QKCOMM_UNIT_USB | QKCOMM_UNIT_ADDRESS_FILE | QKCOMM_UNIT_BROADCAST)) == 0 ||
      !count)
    return QKCOMM_INCOMPLETE;
  *count = Library::Get().cradles().Search(unit_bits >> 10);
  return QKCOMM_OK;
}

QKCOMM_API int qkcommGetCradleNext(QKCOMM_HTInfo* info) { return Library::Get().cradles().GetNext(info); }

QKCOMM_API QKCOMM_RESULT qkcommSetLogFileOption(QKCOMM_HANDLE handle, uint32_t option) {
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  // Applied without a connection check, so the result is always QKCOMM_OK for a known handle.
  p->SetLogFileOption(option);
  return QKCOMM_OK;
}

QKCOMM_API QKCOMM_RESULT qkcommStopRemoteServer(QKCOMM_HANDLE handle, QKCOMM_RESULT code, uint32_t timeout) {
  auto p = Find(handle);
  if (!p) return QKCOMM_NOTINITIALISED;
  return p->StopRemoteServer(code, timeout);
}

// Any nonzero value counts as held.
QKCOMM_API void qkcommSetShiftKeyState(int held) { Library::Get().set_shift_held(held != 0); }

QKCOMM_API int qkcommReadTransProgress2(uint32_t address, QKCOMM_TransProgress2* out) {
  // A null out returns 0 before any record is read.
  return out != nullptr && ReadProgressRecord(address, out) ? 1 : 0;
}
