#pragma once
// The connection parameter block a caller gives its proxy and the proxy hands
// to the host at start-up through the channel (536 bytes, little-endian).
#include <cstddef>
#include <cstdint>

#include "platform/export.h"

struct QKCOMM_Param {
  static constexpr std::size_t kSize = 536;
  uint32_t notify_window;   // 0: every call is synchronous, results come through queue B
  uint32_t notify_message;  // posted or sent to notify_window
  char send_folder[260];    // where files the terminal asks for are looked up
  char recv_folder[260];    // where files the terminal hands over are stored
  int32_t progress_mode;    // progress-dialog mode
  int32_t set_clock;        // nonzero: a connect request carries the PC's local time
};

static_assert(sizeof(QKCOMM_Param) == 536 && offsetof(QKCOMM_Param, notify_message) == 4 &&
              offsetof(QKCOMM_Param, send_folder) == 8 && offsetof(QKCOMM_Param, recv_folder) == 268 &&
              offsetof(QKCOMM_Param, progress_mode) == 528 && offsetof(QKCOMM_Param, set_clock) == 532);

// Exactly QKCOMM_Param::kSize bytes each way. Decoding makes both folders
// zero-terminated even when the bytes were not.
QK_EXPORT void EncodeRecord(const QKCOMM_Param& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_Param& r);
