#pragma once
// Public interface of libSeekbook.so: builds a hashed search file that the
// terminals look records up in, from a text master file and an
// index-definition file.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Builds `output` from the master file `master` as the index-definition file
// `definition` describes. Paths are zero-terminated UTF-8. Returns 0 or one
// of the negative MSF_* codes of seekbook/result_codes.h. On failure an
// existing `output` is left as it was. Blocks until done; calls may run on
// several threads at once.
__attribute__((visibility("default"))) int16_t MakeSearchFile(const char* master,
                                                              const char* definition,
                                                              const char* output);

// Kept for callers of the old interface: has no effect.
__attribute__((visibility("default"))) void SetHashNum(int16_t value);

#ifdef __cplusplus
}
#endif
