/*
 * Turns QKCOMM_Param into its 536-byte little-endian form and back, field by field at the fixed
 * offsets the header's static_assert pins, so the bytes do not depend on the machine's byte order
 * or padding.
 */
#include "commcore/transport/qkcomm_param.h"

#include <cstring>

#include "platform/byte_fields.h"

void EncodeRecord(const QKCOMM_Param& r, uint8_t* out) {
  qk::StoreU32LE(out + 0, r.notify_window);
  qk::StoreU32LE(out + 4, r.notify_message);
  std::memcpy(out + 8, r.send_folder, sizeof r.send_folder);
  std::memcpy(out + 268, r.recv_folder, sizeof r.recv_folder);
  qk::StoreU32LE(out + 528, static_cast<uint32_t>(r.progress_mode));
  qk::StoreU32LE(out + 532, static_cast<uint32_t>(r.set_clock));
}

void DecodeRecord(const uint8_t* in, QKCOMM_Param& r) {
  r.notify_window = qk::LoadU32LE(in + 0);
  r.notify_message = qk::LoadU32LE(in + 4);
  std::memcpy(r.send_folder, in + 8, sizeof r.send_folder);
  std::memcpy(r.recv_folder, in + 268, sizeof r.recv_folder);
  // The folders are copied raw, so the last byte is forced to zero: a 260-byte folder without a
  // terminator still reads as a string of at most 259 characters.
  r.send_folder[sizeof r.send_folder - 1] = '\0';
  r.recv_folder[sizeof r.recv_folder - 1] = '\0';
  r.progress_mode = static_cast<int32_t>(qk::LoadU32LE(in + 528));
  r.set_clock = static_cast<int32_t>(qk::LoadU32LE(in + 532));
}
