/*
 * Backs RaptAlloc and RaptFree with the C heap's malloc and free.
 */
#include <cstdlib>

#include "raptlib/mylist.h"

void* RaptAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void RaptFree(void* block) { std::free(block); }
