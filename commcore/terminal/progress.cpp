#include "commcore/terminal/progress.h"

#include <atomic>

namespace {
std::atomic<ProgressCallback> g_callback{nullptr};
std::atomic<ProgressCallback2> g_callback2{nullptr};
}  // namespace

void RegistCallback(ProgressCallback cb) { g_callback.store(cb); }
void RegistCallback2(ProgressCallback2 cb) { g_callback2.store(cb); }

void NotifyProgress(const QKCOMM_TransProgress& record) {
  if (ProgressCallback cb = g_callback.load()) cb(record);
}

void NotifyProgress2(const QKCOMM_TransProgress2& record) {
  if (ProgressCallback2 cb = g_callback2.load()) cb(record);
}
