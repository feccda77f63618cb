/*
 * Adapts a CRaptIF to the UpdateStore interface, where each int method forwards to the CRaptIF
 * call of the same name and returns its result. The two list getters go through CopyList, which
 * lets the library fill a mylist, copies its items into a vector and frees the list; the caller's
 * vector is replaced only when the call returned 0.
 */
#include "rapt/update_store.h"

namespace rapt {
namespace {

// Fills a library list with `get`, copies it out (on success) and releases
// its storage.
template <class T, class Get>
int CopyList(Get get, std::vector<T>* out) {
  mylist<T> list;
  const int r = get(&list);
  std::vector<T> items(list.data, list.data + list.count);
  list.Free();
  if (r == 0 && out) *out = std::move(items);
  return r;
}

}  // namespace

std::string RaptIFStore::FolderPath() {
  const char* p = rif_.GetFolderPath();
  // A null folder path from the library becomes an empty string, since a std::string cannot be
  // built from null.
  return p ? p : "";
}

int RaptIFStore::GetRaptInfoList(std::vector<CRaptInfo>* out) {
  return CopyList([this](mylist<CRaptInfo>* l) { return rif_.GetRaptInfoList(l); }, out);
}

int RaptIFStore::GetAPPInfoList(std::vector<CAPPInfo>* out) {
  return CopyList([this](mylist<CAPPInfo>* l) { return rif_.GetAPPInfoList(l); }, out);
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
