/*
 * Binds each CommApi member straight to the qkcomm function it mirrors and passes every argument
 * and result through untouched. Nothing is stored, so one instance can serve any number of
 * handles.
 */
#include "rapt/comm_api.h"

namespace rapt {

QKCOMM_HANDLE LibraryCommApi::CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) {
  return qkcommCreateHTHandle(info, param);
}

QKCOMM_RESULT LibraryCommApi::Connect(QKCOMM_HANDLE h, uint32_t timeout) {
  return qkcommConnect(h, timeout);
}

QKCOMM_RESULT LibraryCommApi::PutFile(QKCOMM_HANDLE h, const char* local_path,
                                      const char* terminal_name, uint32_t timeout) {
  return qkcommPutFile(h, local_path, terminal_name, timeout);
}

// The code is handed to the library as given; this layer neither inspects nor maps it.
QKCOMM_RESULT LibraryCommApi::StopRemoteServer(QKCOMM_HANDLE h, QKCOMM_RESULT code,
                                               uint32_t timeout) {
  return qkcommStopRemoteServer(h, code, timeout);
}

QKCOMM_RESULT LibraryCommApi::Disconnect(QKCOMM_HANDLE h, uint32_t timeout) {
  return qkcommDisconnect(h, timeout);
}

QKCOMM_RESULT LibraryCommApi::CloseHTHandle(QKCOMM_HANDLE h) { return qkcommCloseHTHandle(h); }

int LibraryCommApi::GetNameByIP(NameIpQueryInfo* info) { return qkcommGetNameByIP(info); }

}  // namespace rapt
