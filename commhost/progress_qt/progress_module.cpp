// The library's entry and its table: each function catches everything, so
// no exception of this library's runtime reaches the host's.
#include <QApplication>

#include "commhost/progress_qt/qt_progress.h"
#include "platform/display.h"

// The opaque view handed to the host is this struct. It holds the widget by value, so deleting the
// view in DestroyView deletes the window with it.
struct QkProgressView {
  QkProgressView(const QkProgressHostCalls& host, const QString& title) : widget(host, title) {}
  ProgressWidget widget;
};

namespace {

// Entry calls not yet closed, and the application object the library made
// when the host had none (main thread only, like every call here).
int g_opened = 0;
// Stays null when the host already had a QApplication. Close deletes only an application this
// library made.
QApplication* g_app = nullptr;
// QApplication keeps a reference to argc and to the argv pointers for its whole life, so these are
// statics rather than locals of CreateView.
int g_argc = 1;
char g_name[] = "QKCommHost";
char* g_argv[] = {g_name, nullptr};

// Wraps each table function so that an exception thrown by Qt or by new becomes QK_PROGRESS_FAILED
// instead of crossing into the host's runtime. Otherwise the result of f is passed through
// unchanged.
template <class F>
int32_t Guard(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return QK_PROGRESS_FAILED;
  }
}

int32_t CreateView(const QkProgressHostCalls* host, QkProgressText title,
                   QkProgressView** view) noexcept {
  // *view is cleared before any further check, so after every later failure the host holds null
  // and has nothing to destroy.
  if (view == nullptr) return QK_PROGRESS_FAILED;
  *view = nullptr;
  if (host == nullptr) return QK_PROGRESS_FAILED;
  return Guard([&] {
    // The first view starts the window system and later views reuse it. That includes an
    // application the host or a test made itself.
    if (QApplication::instance() == nullptr) {
      // A host started without a display still runs its dialog.
      qk::display::UseOffscreenWithoutDisplay();
      g_app = new QApplication(g_argc, g_argv);
    }
    const QString text = title.size == 0
                             ? QString()
                             : QString::fromUtf8(title.data, static_cast<qsizetype>(title.size));
    *view = new QkProgressView(*host, text);
    return QK_PROGRESS_OK;
  });
}

int32_t Apply(QkProgressView* view, const QkProgressViewState* state) noexcept {
  if (view == nullptr || state == nullptr) return QK_PROGRESS_FAILED;
  return Guard([&] {
    view->widget.ApplyState(*state);
    return QK_PROGRESS_OK;
  });
}

int32_t BringToFront(QkProgressView* view) noexcept {
  if (view == nullptr) return QK_PROGRESS_FAILED;
  return Guard([&] {
    view->widget.raise();
    view->widget.activateWindow();
    return QK_PROGRESS_OK;
  });
}

void DestroyView(QkProgressView* view) noexcept {
  Guard([&] {
    delete view;
    return QK_PROGRESS_OK;
  });
}

int32_t ProcessEvents() noexcept {
  return Guard([] {
    if (QApplication::instance() != nullptr) QApplication::processEvents();
    return QK_PROGRESS_OK;
  });
}

// Counts down the successful QkProgressOpen calls. A close with no open left does nothing.
// Example: two opens then two closes take g_opened from 2 to 1 to 0, and only the second close
// deletes g_app.
void Close() noexcept {
  Guard([] {
    if (g_opened > 0 && --g_opened == 0 && g_app != nullptr) {
      delete g_app;
      g_app = nullptr;
    }
    return QK_PROGRESS_OK;
  });
}

}  // namespace

int32_t QkProgressOpen(uint32_t version, uint32_t host_calls_size, uint32_t state_size,
                       uint32_t module_calls_size, QkProgressModuleCalls* module) noexcept {
  if (module == nullptr) return QK_PROGRESS_FAILED;
  // If any one of the four values differs, the table is refused and *module is left untouched.
  if (version != QK_PROGRESS_ABI_VERSION || host_calls_size != sizeof(QkProgressHostCalls) ||
      state_size != sizeof(QkProgressViewState) ||
      module_calls_size != sizeof(QkProgressModuleCalls)) {
    return QK_PROGRESS_MISMATCH;
  }
  *module = QkProgressModuleCalls{};
  module->version = QK_PROGRESS_ABI_VERSION;
  module->size = sizeof(QkProgressModuleCalls);
  module->create_view = CreateView;
  module->apply = Apply;
  module->bring_to_front = BringToFront;
  module->destroy_view = DestroyView;
  module->process_events = ProcessEvents;
  module->close = Close;
  // Counted only on success, so each close pairs with an open that returned OK.
  ++g_opened;
  return QK_PROGRESS_OK;
}
