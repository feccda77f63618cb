#pragma once
// The store files' records, written and read field by field (little-endian):
// CAPPInfo (332 bytes), CRaptInfo (948) and the earlier CRaptOldInfo (936).
// Decoding always leaves the text fields zero-terminated, so a damaged
// store can never make a getter read past its field.
#include <cstddef>
#include <cstdint>

#include "raptlib/app_info.h"
#include "raptlib/rapt_info.h"

constexpr std::size_t kAppInfoSize = 332;
constexpr std::size_t kRaptInfoSize = 948;
constexpr std::size_t kRaptOldInfoSize = 936;

void EncodeRecord(const CAPPInfo& app, uint8_t* out);
void DecodeRecord(const uint8_t* in, CAPPInfo* app);
void EncodeRecord(const CRaptInfo& info, uint8_t* out);
void DecodeRecord(const uint8_t* in, CRaptInfo* info);
// A record of the earlier form (CRaptOldInfo) as a current one: its base part
// with an empty system version, the other parts as they are.
void DecodeOldRecord(const uint8_t* in, CRaptInfo* info);
// A window handle of the window store.
void EncodeRecord(uint32_t hwnd, uint8_t* out);
void DecodeRecord(const uint8_t* in, uint32_t* hwnd);

// Record sizes by type, for the stores.
template <class T>
constexpr std::size_t RecordSize();
template <>
constexpr std::size_t RecordSize<CAPPInfo>() {
  return kAppInfoSize;
}
template <>
constexpr std::size_t RecordSize<CRaptInfo>() {
  return kRaptInfoSize;
}
template <>
constexpr std::size_t RecordSize<uint32_t>() {
  return 4;
}
