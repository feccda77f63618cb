/*
 * CommProxyFactory returns a factory that wraps each port and parameter pair in a
 * CommProxyAdapter. Each adapter owns one CommProxy and forwards every ApiProxy call to it,
 * passing the result back. Discovery converts its flags to int on the way through. SocketAccept
 * checks for a host and hands CommProxy a duplicate descriptor, so the caller's own descriptor is
 * left for the caller to close.
 */
#include <fcntl.h>

#include "commapi/api_library.h"
#include "commcore/proxy/comm_proxy.h"

namespace qk::api {
namespace {

// ApiProxy over the core's CommProxy (one host program per proxy).
class CommProxyAdapter : public ApiProxy {
 public:
  // Passes CommProxy the addresses of info and param, plus null as the third argument.
  CommProxyAdapter(const QKCOMM_HTInfo& info, const QKCOMM_Param& param) : p_(&info, &param, nullptr) {}

  void GetInfo(QKCOMM_HTInfo* info, QKCOMM_Param* param, int live) override { p_.GetInfo(info, param, live); }
  void GetInfo(QKCOMM_HTInfo2* info, QKCOMM_Param* param, int live) override { p_.GetInfo(info, param, live); }
  int IsConnect() override { return p_.IsConnect(); }
  QKCOMM_RESULT Connect(uint32_t t) override { return p_.Connect(t); }
  QKCOMM_RESULT Discovery(uint32_t t, uint32_t flags) override {
    return p_.Discovery(t, static_cast<int>(flags));
  }
  QKCOMM_RESULT Disconnect(uint32_t t) override { return p_.Disconnect(t); }
  QKCOMM_RESULT Listen(int flag) override { return p_.Listen(flag); }
  QKCOMM_RESULT StopListening() override { return p_.StopListening(); }
  QKCOMM_RESULT StopRemoteServer(QKCOMM_RESULT code, uint32_t t) override { return p_.StopRemoteServer(code, t); }
  QKCOMM_RESULT PutFile(const char* local, const char* terminal, uint32_t t) override {
    return p_.PutFile(local, terminal, t);
  }
  QKCOMM_RESULT GetFile(const char* terminal, const char* local, uint32_t t) override {
    return p_.GetFile(terminal, local, t);
  }
  QKCOMM_RESULT GetLogFiles(uint8_t selector, uint32_t t) override { return p_.GetLogFiles(selector, t); }
  QKCOMM_RESULT FindFile(uint8_t drive, int* count, uint32_t t) override { return p_.FindFile(drive, count, t); }
  QKCOMM_RESULT FindFileNext(QKCOMM_FileInfo* info) override { return p_.FindFileNext(info); }
  QKCOMM_RESULT InitializeHT(QKCOMM_InitInfo* info, uint32_t t) override { return p_.InitializeHT(info, t); }
  QKCOMM_RESULT RenameFile(const char* old_name, const char* new_name, uint32_t t) override {
    return p_.RenameFile(old_name, new_name, t);
  }
  QKCOMM_RESULT RemoveFile(const char* name, uint32_t t) override { return p_.RemoveFile(name, t); }
  QKCOMM_RESULT PutDriveImage(uint8_t drive, uint32_t t) override { return p_.PutDriveImage(drive, t); }
  QKCOMM_RESULT CompressFile(QKCOMM_COMPRESS_INFO* info, uint16_t where, uint32_t t) override {
    return p_.CompressFile(info, where, t);
  }
  QKCOMM_RESULT UnCompressFile(QKCOMM_UNCOMPRESS_INFO* info, uint16_t where, uint32_t t) override {
    return p_.UnCompressFile(info, where, t);
  }
  QKCOMM_RESULT SendMessage(uint32_t a, uint32_t b, uint32_t c, uint32_t t) override {
    return p_.SendMessage(a, b, c, t);
  }
  QKCOMM_RESULT SendData(uint32_t a, const uint8_t* data, uint32_t t) override { return p_.SendData(a, data, t); }
  QKCOMM_RESULT Cancel() override { return p_.Cancel(); }
  QKCOMM_RESULT SocketAccept(int socket) override {
    // With no host, it returns at once and no descriptor is duplicated.
    if (!p_.HasHost()) return QKCOMM_NOTCONNECT;
    // The proxy closes what it is given once the host holds the socket; the
    // caller keeps (and closes) its own descriptor.
    int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
    // If duplication fails (for example, when no descriptor is free), QKCOMM_OTHER is returned.
    if (copy < 0) return QKCOMM_OTHER;
    // The copy is the lowest free descriptor of at least 3 and is close-on-exec, so programs
    // started with exec do not inherit it. Ownership of the copy goes to p_.
    return p_.SocketAccept(copy);
  }
  QKCOMM_RESULT SetLogFileOption(uint32_t option) override { return p_.SetLogFileOption(option); }

 private:
  // Lives and dies with the adapter, so releasing the last shared_ptr ends this CommProxy.
  CommProxy p_;
};

}  // namespace

ProxyFactory CommProxyFactory() {
  // Each call makes a new adapter, so two calls with the same port give separate proxies.
  return [](const QKCOMM_HTInfo& info, const QKCOMM_Param& param) -> std::shared_ptr<ApiProxy> {
    return std::make_shared<CommProxyAdapter>(info, param);
  };
}

}  // namespace qk::api
