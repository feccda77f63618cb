// A second process on the update stores, for the TesselRapt tests.
//   rapt_store_peer add <watch folder> <prefix> <third octet> <count>
// starts a manager on those stores and appends <count> fixed-address
// records 10.<third octet>.<i / 256>.<i % 256> through SetByIp; exit code 0
// when every call answered 0. Without arguments it ends at once.
#include <cstdlib>
#include <string>

#include "raptlib/update_manager.h"

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "add") return 0;
  CUpdateManager manager;
  manager.Start(RaptSettings{argv[2], argv[3]});
  const uint32_t third = uint32_t(std::atoi(argv[4]));
  const int count = std::atoi(argv[5]);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t ip = 10u | third << 8 | uint32_t(i / 256) << 16 | uint32_t(i % 256) << 24;
    CRaptInfo r;
    r.GetBaseInfo().ip = ip;
    if (manager.SetByIp(ip, r, true, true) != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
