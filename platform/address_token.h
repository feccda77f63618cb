#pragma once
#include <cstddef>
#include <cstdint>

// A 32-bit stand-in for a pointer that must cross a process boundary in a
// 32-bit field (the status block's address word, a notify message's lParam).
// The owner of a mapping registers its view and writes token + offset where
// the original design wrote an address; when the value comes back, the same
// process turns it into a pointer into its own view again.
//
// Tokens are the starts of kAddressTokenCount slots, kAddressTokenStride
// bytes apart, from kFirstAddressToken on: neither a small count nor a small
// negative result read as unsigned is ever taken for one. A registration
// holds one slot and may be at most kAddressTokenMaxSize bytes, so at least
// kAddressTokenStride - kAddressTokenMaxSize bytes after its end resolve to
// nothing: an offset that runs past a view never lands in a neighbour.
//
// Slots are reused, the one free longest first: a token unregistered while L
// registrations were live (itself included) comes back only after at least
// kAddressTokenCount - L further registrations (over 229,000 for a caller
// that keeps a few hosts). A stale value that still sits in some message
// queue thus resolves to nothing rather than into a later view.
//
// All functions are thread-safe.
namespace qk {

inline constexpr uint32_t kFirstAddressToken = 0x10000000u;
inline constexpr uint32_t kAddressTokenStride = 0x4000u;      // 16 KiB
inline constexpr std::size_t kAddressTokenMaxSize = 0x3000u;  // 12 KiB
// Slots up to 0xF0000000, 229,376 of them.
inline constexpr uint32_t kAddressTokenCount =
    (0xF0000000u - kFirstAddressToken) / kAddressTokenStride;

// Registers [base, base + size). The token is nonzero and the tokens of live
// registrations never overlap, so any value token + offset (offset < size)
// resolves uniquely. 0 on failure: a null base, size 0 or larger than
// kAddressTokenMaxSize, or every token in use.
uint32_t RegisterAddressToken(void* base, std::size_t size);
// Forgets a registration; values inside it no longer resolve, and its token
// joins the end of the free ones. A value that is no live token is ignored.
void UnregisterAddressToken(uint32_t token);
// The pointer for `value` when [value, value + length) lies inside one
// registration of this process, else nullptr. The pointer is only good while
// the registration lives: a reader that may race with its owner's unmapping
// uses CopyFromAddressToken.
void* ResolveAddressToken(uint32_t value, std::size_t length);
// Copies the `length` bytes at `value` into `out` when they lie inside one
// registration, else returns false and leaves `out` as it was. The copy runs
// under the table's lock, which UnregisterAddressToken also takes: an owner
// that unregisters before it unmaps its view knows no copy still reads it.
bool CopyFromAddressToken(uint32_t value, void* out, std::size_t length);

}  // namespace qk
