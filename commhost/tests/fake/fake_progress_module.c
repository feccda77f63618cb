/* A dialog library that does not fit the host, built three ways:
 * FAKE_PROGRESS_refuses: its entry refuses the host's interface;
 * FAKE_PROGRESS_version: it fills a table of another interface version;
 * FAKE_PROGRESS_size: it fills a table of another size.
 * Its functions work, so a host that took the table anyway would get a
 * view. */
#include <stdlib.h>

#include "commhost/progress_abi.h"
#include "platform/export.h"

#if defined(FAKE_PROGRESS_refuses)

QK_EXPORT int32_t QkProgressOpen(uint32_t version, uint32_t host_calls_size, uint32_t state_size,
                                 uint32_t module_calls_size, QkProgressModuleCalls* module) {
  (void)version;
  (void)host_calls_size;
  (void)state_size;
  (void)module_calls_size;
  (void)module;
  return QK_PROGRESS_MISMATCH;
}

#else

struct QkProgressView {
  int unused;
};

static int32_t CreateView(const QkProgressHostCalls* host, QkProgressText title,
                          QkProgressView** view) {
  (void)host;
  (void)title;
  *view = malloc(sizeof(QkProgressView));
  return *view ? QK_PROGRESS_OK : QK_PROGRESS_FAILED;
}
static int32_t Apply(QkProgressView* view, const QkProgressViewState* state) {
  (void)view;
  (void)state;
  return QK_PROGRESS_OK;
}
static int32_t BringToFront(QkProgressView* view) {
  (void)view;
  return QK_PROGRESS_OK;
}
static void DestroyView(QkProgressView* view) { free(view); }
static int32_t ProcessEvents(void) { return QK_PROGRESS_OK; }
static void Close(void) {}

QK_EXPORT int32_t QkProgressOpen(uint32_t version, uint32_t host_calls_size, uint32_t state_size,
                                 uint32_t module_calls_size, QkProgressModuleCalls* module) {
  (void)version;
  (void)host_calls_size;
  (void)state_size;
  (void)module_calls_size;
  module->version = QK_PROGRESS_ABI_VERSION;
  module->size = sizeof(QkProgressModuleCalls);
#if defined(FAKE_PROGRESS_version)
  module->version = QK_PROGRESS_ABI_VERSION + 1;
#elif defined(FAKE_PROGRESS_size)
  module->size = sizeof(QkProgressModuleCalls) + sizeof(void*);
#endif
  module->create_view = CreateView;
  module->apply = Apply;
  module->bring_to_front = BringToFront;
  module->destroy_view = DestroyView;
  module->process_events = ProcessEvents;
  module->close = Close;
  return QK_PROGRESS_OK;
}

#endif
