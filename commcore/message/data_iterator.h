#pragma once
// A data source or sink of a transfer: a file, a file list, a memory area.
#include "platform/export.h"

class QK_EXPORT DataIterator {
 public:
  virtual ~DataIterator();
  // Reads up to `capacity` bytes: the count, 0 at the end, -1 on error.
  virtual long Read(void* buffer, long capacity) = 0;
  // Writes `n` bytes: the count written (fewer is a failure to the caller).
  virtual long Write(const void* data, long n) = 0;
};
