#pragma once
// The list the library hands out and takes in: a block of elements from
// RaptAlloc with a cursor, a count and a capacity. A caller that receives a
// filled list owns the block and releases it with RaptFree(list.data) (or
// list.Free()). Callers read the four fields directly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/export.h"

// A block from the library's heap, or null.
QK_EXPORT void* RaptAlloc(std::size_t bytes);
// Releases a block from RaptAlloc; null is ignored.
QK_EXPORT void RaptFree(void* block);

template <class T>
struct mylist {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "elements live in raw RaptAlloc storage");

  T* data = nullptr;
  int32_t cursor = 0;
  int32_t count = 0;
  int32_t capacity = 0;

  // Capacity at least n: the count becomes n and the elements stay.
  // Otherwise the old block is freed and a new one of exactly n default
  // elements is taken (cursor 0, count and capacity n). The element
  // pointer, null when no memory was available (the list is then empty).
  T* SetSize(int n) {
    if (n < 0) return nullptr;
    if (capacity >= n) {
      count = n;
      return data;
    }
    Free();
    T* block = static_cast<T*>(RaptAlloc(sizeof(T) * std::size_t(n)));
    if (block == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) new (block + i) T();
    data = block;
    count = capacity = n;
    return data;
  }

  // Appends a copy of `element`: its index, or -1 when no memory was
  // available (the list is then unchanged). The block grows by doubling.
  int Add(const T& element) {
    if (count == capacity) {
      if (capacity > INT32_MAX / 2) return -1;
      int32_t grown = capacity < 4 ? 4 : capacity * 2;
      T* block = static_cast<T*>(RaptAlloc(sizeof(T) * std::size_t(grown)));
      if (block == nullptr) return -1;
      if (count > 0) std::memcpy(static_cast<void*>(block), data, sizeof(T) * std::size_t(count));
      RaptFree(data);
      data = block;
      capacity = grown;
    }
    new (data + count) T(element);
    return count++;
  }

  // Removes the element at the cursor, moving the later ones down; the
  // cursor ends equal to the new count. Nothing happens when the cursor is
  // not on an element.
  void RemoveCurrent() {
    if (cursor < 0 || cursor >= count) return;
    std::memmove(static_cast<void*>(data + cursor), data + cursor + 1,
                 sizeof(T) * std::size_t(count - cursor - 1));
    --count;
    cursor = count;
  }

  // Releases the block and sets all four fields to 0.
  void Free() {
    RaptFree(data);
    data = nullptr;
    cursor = count = capacity = 0;
  }
};
