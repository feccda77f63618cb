#include "rapt/update_store.h"

namespace rapt {
namespace {

// Copies a library list out and releases its storage.
template <class T>
std::vector<T> TakeList(mylist<T>& list) {
  std::vector<T> out(list.data, list.data + list.count);
  list.Free();
  return out;
}

}  // namespace

std::string RaptIFStore::FolderPath() {
  const char* p = rif_.GetFolderPath();
  return p ? p : "";
}

int RaptIFStore::GetRaptInfoList(std::vector<CRaptInfo>* out) {
  mylist<CRaptInfo> list;
  int r = rif_.GetRaptInfoList(&list);
  std::vector<CRaptInfo> records = TakeList(list);
  if (r == 0 && out) *out = std::move(records);
  return r;
}

int RaptIFStore::GetAPPInfoList(std::vector<CAPPInfo>* out) {
  mylist<CAPPInfo> list;
  int r = rif_.GetAPPInfoList(&list);
  std::vector<CAPPInfo> apps = TakeList(list);
  if (r == 0 && out) *out = std::move(apps);
  return r;
}

int RaptIFStore::GetAPPInfo(uint32_t ip, CAPPInfo* app, int16_t* priority, int* state) {
  return rif_.GetAPPInfo(ip, app, priority, state);
}

int RaptIFStore::GetAPPInfoByNickname(const std::string& name, CAPPInfo* app, int16_t* priority,
                                      int* state) {
  return rif_.GetAPPInfoByNickname(name.c_str(), app, priority, state);
}

int RaptIFStore::SetAPPInfo(uint32_t ip, const CAPPInfo& app) { return rif_.SetAPPInfo(ip, app); }

int RaptIFStore::SetAPPInfoByNickname(const std::string& name, const CAPPInfo& app) {
  return rif_.SetAPPInfoByNickname(name.c_str(), app);
}

}  // namespace rapt
