/*
 * Keeps one function pointer per callback kind in process-wide atomics, so a store on one thread
 * and a load on another don't race. Each Notify loads the pointer once and calls it only when it
 * is non-null. NotifyDelivery returns the delivery callback's verdict when one is registered;
 * otherwise it passes the records on to the two progress callbacks and answers true.
 */
#include "commcore/terminal/progress.h"

#include <atomic>

namespace {
std::atomic<ProgressCallback> g_callback{nullptr};
std::atomic<ProgressCallback2> g_callback2{nullptr};
std::atomic<DeliveryCallback> g_delivery{nullptr};
}  // namespace

void RegistCallback(ProgressCallback cb) { g_callback.store(cb); }
void RegistCallback2(ProgressCallback2 cb) { g_callback2.store(cb); }
void RegistDeliveryCallback(DeliveryCallback cb) { g_delivery.store(cb); }

void NotifyProgress(const QKCOMM_TransProgress& record) {
  if (ProgressCallback cb = g_callback.load()) cb(record);
}

void NotifyProgress2(const QKCOMM_TransProgress2& record) {
  if (ProgressCallback2 cb = g_callback2.load()) cb(record);
}

bool NotifyDelivery(const QKCOMM_TransProgress2* record2, const QKCOMM_TransProgress* record) {
  if (DeliveryCallback cb = g_delivery.load()) return cb(record2, record);
  if (record2 != nullptr) NotifyProgress2(*record2);
  if (record != nullptr) NotifyProgress(*record);
  return true;
}
