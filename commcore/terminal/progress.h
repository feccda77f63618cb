#pragma once
// Progress callbacks: the host registers one function per record kind; the
// transfer machines and the drive-image converter hand every progress record
// to it by value, on the endpoint's thread. Process-wide: a later
// registration replaces the earlier one for every transfer of the process.
#include "commcore/qkcomm_records.h"
#include "platform/export.h"

using ProgressCallback = void (*)(QKCOMM_TransProgress);
using ProgressCallback2 = void (*)(QKCOMM_TransProgress2);

// Stores the callback; null switches it off. Safe from any thread.
QK_EXPORT void RegistCallback(ProgressCallback cb);
QK_EXPORT void RegistCallback2(ProgressCallback2 cb);

// Calls the registered callback with a copy of the record; nothing when none
// is registered.
QK_EXPORT void NotifyProgress(const QKCOMM_TransProgress& record);
QK_EXPORT void NotifyProgress2(const QKCOMM_TransProgress2& record);
