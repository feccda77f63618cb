#include "commhost/host_ui_module.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/paths.h"
#include "platform/string_table.h"

namespace {

// A successful entry call; the library hears `close` once the HostUi and
// every view made through it are gone.
class Module {
 public:
  explicit Module(const QkProgressModuleCalls& calls) : calls_(calls) {}
  ~Module() { calls_.close(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  const QkProgressModuleCalls& calls() const { return calls_; }

 private:
  const QkProgressModuleCalls calls_;
};

QkProgressText Text(const std::string& s) { return {s.data(), static_cast<uint32_t>(s.size())}; }

// What the window reports, handed to the dialog's logic. No exception of
// this runtime may unwind into the library.
template <class F>
int32_t Guard(F&& f) noexcept {
  try {
    f();
    return QK_PROGRESS_OK;
  } catch (...) {
    return QK_PROGRESS_FAILED;
  }
}
ProgressDialog* Dialog(void* context) { return static_cast<ProgressDialog*>(context); }
int32_t OnCloseBox(void* context) noexcept {
  return Guard([context] { Dialog(context)->OnCloseBox(); });
}
int32_t OnRestore(void* context) noexcept {
  return Guard([context] { Dialog(context)->OnRestore(); });
}
int32_t OnMinimise(void* context) noexcept {
  return Guard([context] { Dialog(context)->OnMinimise(); });
}
int32_t OnTopmostClicked(void* context, int32_t checked) noexcept {
  return Guard([context, checked] { Dialog(context)->OnTopmostClicked(checked != 0); });
}

// The library's window as the dialog's view. A failed call leaves the window
// as it was; the dialog's logic goes on either way.
class ModuleView : public ProgressView {
 public:
  ModuleView(std::shared_ptr<const Module> module, QkProgressView* view)
      : module_(std::move(module)), view_(view) {}
  ~ModuleView() override { module_->calls().destroy_view(view_); }
  ModuleView(const ModuleView&) = delete;
  ModuleView& operator=(const ModuleView&) = delete;

  void Apply(const ProgressDialogState& s) override {
    // The strings stay the dialog's; the library copies them during the call.
    QkProgressViewState c{};
    c.visible = s.visible;
    c.minimised = s.minimised;
    c.topmost = s.topmost;
    c.port_name_visible = s.port_name_visible;
    c.percent = s.percent;
    c.title = Text(s.title);
    c.state_text = Text(s.state_text);
    c.file_name = Text(s.file_name);
    c.counter = Text(s.counter);
    c.port_name = Text(s.port_name);
    module_->calls().apply(view_, &c);
  }

  void BringToFront() override { module_->calls().bring_to_front(view_); }

 private:
  std::shared_ptr<const Module> module_;
  QkProgressView* const view_;
};

bool Complete(const QkProgressModuleCalls& c) {
  return c.version == QK_PROGRESS_ABI_VERSION && c.size == sizeof(QkProgressModuleCalls) &&
         c.create_view && c.apply && c.bring_to_front && c.destroy_view && c.process_events &&
         c.close;
}

class ModuleHostUi : public HostUi {
 public:
  ModuleHostUi(std::string path, QkProgressOpenFn entry) : path_(std::move(path)), entry_(entry) {}
  // The library stays loaded for the life of the process: its window system
  // keeps threads and exit handlers of its own.
  ~ModuleHostUi() override = default;

  std::unique_ptr<ProgressView> MakeView(ProgressDialog* dialog) override {
    if (!tried_) {
      tried_ = true;
      Load();
    }
    if (!module_) return nullptr;
    RegisterProgressTexts();
    const std::string title = qk::strings::Load(kStrProgressTitle);
    const QkProgressHostCalls host{dialog, OnCloseBox, OnRestore, OnMinimise, OnTopmostClicked};
    QkProgressView* view = nullptr;
    const int32_t r = module_->calls().create_view(&host, Text(title), &view);
    if (r != QK_PROGRESS_OK || view == nullptr) {
      if (!view_failed_)
        std::fprintf(stderr, "progress dialog unavailable: %s: no window (%d)\n", path_.c_str(), r);
      view_failed_ = true;
      return nullptr;
    }
    try {
      return std::make_unique<ModuleView>(module_, view);
    } catch (...) {
      module_->calls().destroy_view(view);
      throw;
    }
  }

  void ProcessEvents() override {
    if (module_) module_->calls().process_events();
  }

 private:
  void Load() {
    QkProgressOpenFn open = entry_;
    if (open == nullptr) {
      if (path_.empty()) path_ = qk::paths::Join(qk::paths::ProgramFolder(), kProgressModuleName);
      // An absolute path: dlopen then never searches LD_LIBRARY_PATH or the cwd.
      void* handle =
          path_.front() == '/' ? ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
      if (handle == nullptr) {
        const char* why = ::dlerror();  // names the file
        std::fprintf(stderr, "progress dialog unavailable: %s\n", why ? why : path_.c_str());
        return;
      }
      open = reinterpret_cast<QkProgressOpenFn>(::dlsym(handle, kProgressModuleEntry));
      if (open == nullptr) {
        std::fprintf(stderr, "progress dialog unavailable: %s: no %s in it\n", path_.c_str(),
                     kProgressModuleEntry);
        return;
      }
    }
    QkProgressModuleCalls calls{};
    const int32_t r = open(QK_PROGRESS_ABI_VERSION, sizeof(QkProgressHostCalls),
                           sizeof(QkProgressViewState), sizeof(QkProgressModuleCalls), &calls);
    if (r == QK_PROGRESS_MISMATCH) {
      std::fprintf(stderr,
                   "progress dialog unavailable: %s: refuses interface version %u of this host\n",
                   path_.c_str(), QK_PROGRESS_ABI_VERSION);
      return;
    }
    if (r != QK_PROGRESS_OK) {
      std::fprintf(stderr, "progress dialog unavailable: %s: %s failed (%d)\n", path_.c_str(),
                   kProgressModuleEntry, r);
      return;
    }
    if (!Complete(calls)) {
      // Nothing of a table this host does not know is called, not even close.
      std::fprintf(stderr,
                   "progress dialog unavailable: %s: interface version %u with a table of %u "
                   "bytes, this host needs version %u with %zu\n",
                   path_.c_str(), calls.version, calls.size, QK_PROGRESS_ABI_VERSION,
                   sizeof(QkProgressModuleCalls));
      return;
    }
    module_ = std::make_shared<const Module>(calls);
  }

  std::string path_;
  const QkProgressOpenFn entry_;
  bool tried_ = false;
  bool view_failed_ = false;
  std::shared_ptr<const Module> module_;
};

}  // namespace

std::unique_ptr<HostUi> MakeModuleHostUi(std::string path) {
  return std::make_unique<ModuleHostUi>(std::move(path), nullptr);
}

std::unique_ptr<HostUi> MakeEntryHostUi(QkProgressOpenFn entry, std::string name) {
  return std::make_unique<ModuleHostUi>(std::move(name), entry);
}
