#pragma once
#include <cstddef>
#include <cstdint>

// A 32-bit stand-in for a pointer that must cross a process boundary in a
// 32-bit field (the status block's address word, a notify message's lParam).
// The owner of a mapping registers its view and writes token + offset where
// the original design wrote an address; when the value comes back, the same
// process turns it into a pointer into its own view again.
namespace qk {

// Registers [base, base + size). The token is nonzero and the tokens of live
// registrations never overlap, so any value token + offset (offset < size)
// resolves uniquely. 0 on failure (size 0, or token space exhausted).
uint32_t RegisterAddressToken(void* base, std::size_t size);
// Forgets a registration; values inside it no longer resolve.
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
