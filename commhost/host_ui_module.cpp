#include "commhost/host_ui_module.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/paths.h"

namespace {

using CreateFn = HostUi* (*)();

class ModuleHostUi : public HostUi {
 public:
  explicit ModuleHostUi(std::string path) : path_(std::move(path)) {}
  // The library stays loaded for the life of the process: its window system
  // keeps threads and exit handlers of its own.
  ~ModuleHostUi() override = default;

  std::unique_ptr<ProgressView> MakeView(ProgressDialog* dialog) override {
    if (!tried_) {
      tried_ = true;
      Load();
    }
    return real_ ? real_->MakeView(dialog) : nullptr;
  }

  void ProcessEvents() override {
    if (real_) real_->ProcessEvents();
  }

 private:
  void Load() {
    if (path_.empty()) path_ = qk::paths::Join(qk::paths::ProgramFolder(), kProgressModuleName);
    // An absolute path: dlopen then never searches LD_LIBRARY_PATH or the cwd.
    void* handle = path_.front() == '/' ? ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto create = handle ? reinterpret_cast<CreateFn>(::dlsym(handle, kProgressModuleEntry)) : nullptr;
    if (create) real_.reset(create());
    if (real_) return;
    if (handle == nullptr) {
      const char* why = ::dlerror();  // names the file
      std::fprintf(stderr, "progress dialog unavailable: %s\n", why ? why : path_.c_str());
    } else {
      std::fprintf(stderr, "progress dialog unavailable: %s: no %s in it\n", path_.c_str(), kProgressModuleEntry);
    }
  }

  std::string path_;
  bool tried_ = false;
  std::unique_ptr<HostUi> real_;
};

}  // namespace

std::unique_ptr<HostUi> MakeModuleHostUi(std::string path) {
  return std::make_unique<ModuleHostUi>(std::move(path));
}
