#pragma once
// What the communication API needs of a connection proxy. The library's
// factory makes CommProxy-backed ones; tests give fakes. Method contracts are
// those of CommProxy; results are QKCOMM_RESULT codes passed back unchanged.
#include <cstdint>
#include <functional>
#include <memory>

#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"
#include "commcore/transport/qkcomm_param.h"

namespace qk::api {

class ApiProxy {
 public:
  virtual ~ApiProxy() = default;

  // live nonzero (or a nonzero state) takes terminal id and version
  // information from the host's status block.
  virtual void GetInfo(QKCOMM_HTInfo* info, QKCOMM_Param* param, int live) = 0;
  virtual void GetInfo(QKCOMM_HTInfo2* info, QKCOMM_Param* param, int live) = 0;
  // 0, 1, 2, 4 or 5.
  virtual int IsConnect() = 0;

  virtual QKCOMM_RESULT Connect(uint32_t t) = 0;
  virtual QKCOMM_RESULT Discovery(uint32_t t, uint32_t flags) = 0;
  virtual QKCOMM_RESULT Disconnect(uint32_t t) = 0;
  virtual QKCOMM_RESULT Listen(int flag) = 0;
  virtual QKCOMM_RESULT StopListening() = 0;
  virtual QKCOMM_RESULT StopRemoteServer(QKCOMM_RESULT code, uint32_t t) = 0;
  virtual QKCOMM_RESULT PutFile(const char* local, const char* terminal, uint32_t t) = 0;
  virtual QKCOMM_RESULT GetFile(const char* terminal, const char* local, uint32_t t) = 0;
  virtual QKCOMM_RESULT GetLogFiles(uint8_t selector, uint32_t t) = 0;
  virtual QKCOMM_RESULT FindFile(uint8_t drive, int* count, uint32_t t) = 0;
  virtual QKCOMM_RESULT FindFileNext(QKCOMM_FileInfo* info) = 0;
  virtual QKCOMM_RESULT InitializeHT(QKCOMM_InitInfo* info, uint32_t t) = 0;
  virtual QKCOMM_RESULT RenameFile(const char* old_name, const char* new_name, uint32_t t) = 0;
  virtual QKCOMM_RESULT RemoveFile(const char* name, uint32_t t) = 0;
  virtual QKCOMM_RESULT PutDriveImage(uint8_t drive, uint32_t t) = 0;
  virtual QKCOMM_RESULT CompressFile(QKCOMM_COMPRESS_INFO* info, uint16_t where, uint32_t t) = 0;
  virtual QKCOMM_RESULT UnCompressFile(QKCOMM_UNCOMPRESS_INFO* info, uint16_t where, uint32_t t) = 0;
  virtual QKCOMM_RESULT SendMessage(uint32_t a, uint32_t b, uint32_t c, uint32_t t) = 0;
  virtual QKCOMM_RESULT SendData(uint32_t a, const uint8_t* data, uint32_t t) = 0;
  virtual QKCOMM_RESULT Cancel() = 0;
  // Hands an accepted socket to the server host; the caller keeps (and
  // afterwards closes) its own descriptor.
  virtual QKCOMM_RESULT SocketAccept(int socket) = 0;
  virtual QKCOMM_RESULT SetLogFileOption(uint32_t option) = 0;
};

// Makes a proxy for a port and parameter block; null when it cannot.
using ProxyFactory =
    std::function<std::shared_ptr<ApiProxy>(const QKCOMM_HTInfo& info, const QKCOMM_Param& param)>;

}  // namespace qk::api
