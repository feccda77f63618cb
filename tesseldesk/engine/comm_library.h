#pragma once
#include <cstdint>
#include <memory>

#include "commapi/qkcomm.h"

// The communication library (libQKCommLibEx, commapi/qkcomm.h) as the engine
// calls it. Each member forwards to the qkcomm* function of the same name;
// tests install a subclass that overrides what they script.
namespace tesseldesk {

class CommLibrary {
 public:
  virtual ~CommLibrary() = default;

  virtual QKCOMM_RESULT SearchCradle(uint32_t unit_bits, int* count);
  virtual int GetCradleNext(QKCOMM_HTInfo* info);

  virtual QKCOMM_HANDLE CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param);
  virtual QKCOMM_RESULT CloseHTHandle(QKCOMM_HANDLE handle);
  virtual QKCOMM_RESULT GetHTInfo(QKCOMM_HANDLE handle, QKCOMM_HTInfo* info, QKCOMM_Param* param);
  virtual QKCOMM_RESULT SetLogFileOption(QKCOMM_HANDLE handle, uint32_t option);

  virtual QKCOMM_RESULT Connect(QKCOMM_HANDLE handle, uint32_t timeout);
  virtual QKCOMM_RESULT Disconnect(QKCOMM_HANDLE handle, uint32_t timeout);
  virtual QKCOMM_RESULT IsConnect(QKCOMM_HANDLE handle);
  virtual QKCOMM_RESULT Cancel(QKCOMM_HANDLE handle);
  virtual QKCOMM_RESULT Listen(QKCOMM_HANDLE handle);
  virtual QKCOMM_RESULT StopListening(QKCOMM_HANDLE handle);

  virtual QKCOMM_RESULT PutFile(QKCOMM_HANDLE handle, const char* local_path, const char* terminal_name,
                                uint32_t timeout);
  virtual QKCOMM_RESULT PutFile_Compress(QKCOMM_HANDLE handle, const char* local_path, const char* terminal_name,
                                         uint32_t timeout);
  virtual QKCOMM_RESULT GetFile(QKCOMM_HANDLE handle, const char* terminal_name, const char* local_path,
                                uint32_t timeout);
  virtual QKCOMM_RESULT GetFile_Compress(QKCOMM_HANDLE handle, const char* terminal_name, const char* local_path,
                                         uint32_t timeout);
  virtual QKCOMM_RESULT GetLogFiles(QKCOMM_HANDLE handle, uint8_t selector, uint32_t timeout);
  virtual QKCOMM_RESULT FindFile(QKCOMM_HANDLE handle, uint8_t drive, int* count, uint32_t timeout);
  virtual QKCOMM_RESULT FindFileNext(QKCOMM_HANDLE handle, QKCOMM_FileInfo* info);
  virtual QKCOMM_RESULT RenameFile(QKCOMM_HANDLE handle, const char* old_name, const char* new_name,
                                   uint32_t timeout);
  virtual QKCOMM_RESULT RemoveFile(QKCOMM_HANDLE handle, const char* name, uint32_t timeout);
  virtual QKCOMM_RESULT StopRemoteServer(QKCOMM_HANDLE handle, QKCOMM_RESULT code, uint32_t timeout);
  // The progress record at the address of a notification (code 10), by value.
  virtual bool ReadTransProgress2(uint32_t address, QKCOMM_TransProgress2* out);
};

// The library the engine calls: the real one unless a test installed its own.
// Callers keep the returned pointer for the length of their call.
std::shared_ptr<CommLibrary> Comm();
// Installs `library` (null: the real one again); returns the one before.
std::shared_ptr<CommLibrary> SetCommLibrary(std::shared_ptr<CommLibrary> library);

}  // namespace tesseldesk
