#pragma once
// The communication-API calls Rapt makes (QKCommLibEx), as an interface so
// the pushes can be tested against a scripted API. Each member has the
// meaning and results of the qkcomm function of the same name.
#include <cstdint>

#include "commapi/qkcomm.h"

namespace rapt {

class CommApi {
 public:
  virtual ~CommApi() = default;

  virtual QKCOMM_HANDLE CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) = 0;
  virtual QKCOMM_RESULT Connect(QKCOMM_HANDLE h, uint32_t timeout) = 0;
  virtual QKCOMM_RESULT PutFile(QKCOMM_HANDLE h, const char* local_path, const char* terminal_name,
                                uint32_t timeout) = 0;
  virtual QKCOMM_RESULT StopRemoteServer(QKCOMM_HANDLE h, QKCOMM_RESULT code, uint32_t timeout) = 0;
  virtual QKCOMM_RESULT Disconnect(QKCOMM_HANDLE h, uint32_t timeout) = 0;
  virtual QKCOMM_RESULT CloseHTHandle(QKCOMM_HANDLE h) = 0;
  // 1 when the Name-IP service knows the address (the name is then set).
  virtual int GetNameByIP(NameIpQueryInfo* info) = 0;
};

// The exported functions of the communication library.
class LibraryCommApi : public CommApi {
 public:
  QKCOMM_HANDLE CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) override;
  QKCOMM_RESULT Connect(QKCOMM_HANDLE h, uint32_t timeout) override;
  QKCOMM_RESULT PutFile(QKCOMM_HANDLE h, const char* local_path, const char* terminal_name,
                        uint32_t timeout) override;
  QKCOMM_RESULT StopRemoteServer(QKCOMM_HANDLE h, QKCOMM_RESULT code, uint32_t timeout) override;
  QKCOMM_RESULT Disconnect(QKCOMM_HANDLE h, uint32_t timeout) override;
  QKCOMM_RESULT CloseHTHandle(QKCOMM_HANDLE h) override;
  int GetNameByIP(NameIpQueryInfo* info) override;
};

}  // namespace rapt
