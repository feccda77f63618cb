#pragma once
// Progress callbacks: the host registers one function per record kind; the
// transfer machines and the drive-image converter hand every progress record
// to it by value, on the endpoint's thread. Process-wide: a later
// registration replaces the earlier one for every transfer of the process.
//
// Beside them, one delivery callback: the final record of a received file
// ("done", state 3) or drive image ("image stored", state 6) goes to it
// instead of the progress callbacks, and its verdict decides whether the
// transfer ends in success. A receive is only answered OK once whoever
// listens has taken the file.
#include "commcore/qkcomm_records.h"
#include "platform/export.h"

using ProgressCallback = void (*)(QKCOMM_TransProgress);
using ProgressCallback2 = void (*)(QKCOMM_TransProgress2);

// Reports the final record of a received file or drive image, in the same
// way as the progress callbacks would (the long record first); either
// pointer is null when that record is not reported (its name is empty).
// True when the file was taken; false when it was not (its report was not
// delivered, or was refused): the machine then fails the transfer.
using DeliveryCallback = bool (*)(const QKCOMM_TransProgress2* record2,
                                  const QKCOMM_TransProgress* record);

// Stores the callback; null switches it off. Safe from any thread.
QK_EXPORT void RegistCallback(ProgressCallback cb);
QK_EXPORT void RegistCallback2(ProgressCallback2 cb);
QK_EXPORT void RegistDeliveryCallback(DeliveryCallback cb);

// Calls the registered callback with a copy of the record; nothing when none
// is registered.
QK_EXPORT void NotifyProgress(const QKCOMM_TransProgress& record);
QK_EXPORT void NotifyProgress2(const QKCOMM_TransProgress2& record);

// Hands a final record to the delivery callback and returns its verdict.
// Without one the records go to the progress callbacks (as NotifyProgress2,
// then NotifyProgress, each only when given) and the file counts as taken.
QK_EXPORT bool NotifyDelivery(const QKCOMM_TransProgress2* record2, const QKCOMM_TransProgress* record);
