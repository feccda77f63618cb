#pragma once
#include <cstdint>

// The standard result values the name services report.
namespace tesseldesk {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

}  // namespace tesseldesk
