// A caller process for the "caller gone" tests: starts a host through a
// CommProxy, writes the host's pid to a file and waits to be killed.
//   proxy_caller <program folder> <client|server> <port string kind> <port> <pid file>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commcore/proxy/comm_proxy.h"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  CommProxy::SetProgramFolder(argv[1]);
  QKCOMM_HTInfo info{};
  info.id = 0xFFFF;
  info.kind = static_cast<uint16_t>(std::atoi(argv[3]));
  info.port = static_cast<uint16_t>(std::atoi(argv[4]));
  SetText(info.ipaddr, "127.0.0.1");
  QKCOMM_Param param{};
  auto* proxy = new CommProxy(&info, &param);  // never deleted: the test kills us
  const bool server = std::strcmp(argv[2], "server") == 0;
  QKCOMM_RESULT r = server ? proxy->Listen(0) : proxy->CreateApp(0, 5);
  if (FILE* f = std::fopen(argv[5], "w")) {
    std::fprintf(f, "%d %d\n", r, proxy->HostPid());
    std::fclose(f);
  }
  for (;;) ::pause();
}
