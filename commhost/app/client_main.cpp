// QKCommClient: the host program of one outgoing connection. Its whole
// command line is one port string.
#include <cstdio>
#include <cstdlib>

#include "commcore/fileservice/convert_endpoint.h"
#include "commhost/client_host.h"
#include "commhost/host_ui_module.h"

int main(int argc, char** argv) {
  // Files are converted before they go, and update queries are answered.
  InstallConversionServices();
  int code;
  {
    ClientHost host(MakeModuleHostUi());
    code = host.Run(argc > 1 ? argv[1] : "");
    if (host.worker_abandoned()) {
      // A worker that could not be stopped still uses the host's objects.
      std::fflush(nullptr);
      std::_Exit(code);
    }
  }
  return code;
}
