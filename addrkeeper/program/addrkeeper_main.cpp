// Addrkeeper: the Name-IP address daemon. Exit codes: see addrkeeper/service.h.
#include "addrkeeper/service.h"

int main(int argc, char** argv) {
  return addrkeeper::CAddrkeeper::EntryPoint(argc, const_cast<const char* const*>(argv));
}
