/*
 * Loads the optional plug-in from one folder by absolute path and forwards calls to its two
 * looked-up entry points, answering 0 for any entry point not found. A process-wide folder
 * override, guarded by a mutex, replaces the program folder for tests.
 */
#include "commcore/terminal/user_plugin.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/paths.h"

namespace {
std::mutex g_folder_mu;
std::string g_folder_override;
}  // namespace

std::string UserPlugin::Folder() {
  std::lock_guard<std::mutex> lock(g_folder_mu);
  return g_folder_override.empty() ? qk::paths::ProgramFolder() : g_folder_override;
}

void UserPlugin::SetFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folder_mu);
  g_folder_override = folder;
}

UserPlugin::~UserPlugin() { Unload(); }

bool UserPlugin::Load() {
  // Unloading first means a second Load never keeps the earlier handle or its entry points.
  Unload();
  // An absolute path: dlopen then never searches LD_LIBRARY_PATH or the cwd.
  std::string path = qk::paths::Join(Folder(), kFileName);
  if (path.empty() || path.front() != '/') return false;
  // RTLD_NOW resolves every symbol now, so a module with unresolved references fails here and not
  // at a later call.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) return false;
  message_ = reinterpret_cast<QkCallbackMessageFn>(::dlsym(handle_, "qkCallback_Message"));
  data_ = reinterpret_cast<QkCallbackDataFn>(::dlsym(handle_, "qkCallback_Data"));
  return true;
}

void UserPlugin::Unload() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
  message_ = nullptr;
  data_ = nullptr;
}

uint32_t UserPlugin::Message(uint32_t a, uint32_t b, uint32_t c) const {
  return message_ ? message_(a, b, c) : 0;
}

uint32_t UserPlugin::Data(uint32_t value, uint8_t* block, uint32_t length) const {
  return data_ ? data_(value, block, length) : 0;
}
