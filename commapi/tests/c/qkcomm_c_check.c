/* Compiled as C: the public header must be usable from a C program. */
#include <stddef.h>

#include "commapi/qkcomm.h"

/* Sizes and offsets as a C compiler lays the records out. */
size_t qkcomm_c_record_size(int which) {
  switch (which) {
    case 0: return sizeof(QKCOMM_HTInfo);
    case 1: return sizeof(QKCOMM_HTInfo2);
    case 2: return sizeof(QKCOMM_FileInfo);
    case 3: return sizeof(QKCOMM_Param);
    case 4: return sizeof(QKCOMM_COMPRESS_INFO);
    case 5: return sizeof(QKCOMM_UNCOMPRESS_INFO);
    case 6: return sizeof(QKCOMM_InitInfo);
    case 7: return offsetof(QKCOMM_Param, progress_mode);
    case 8: return offsetof(QKCOMM_FileInfo, year);
    case 9: return sizeof(QKCOMM_TransProgress2);
    default: return 0;
  }
}

/* Calls through the header's prototypes. */
const char* qkcomm_c_version(void) { return qkcommGetVersion(); }

int qkcomm_c_connect_without_time(void) { return qkcommConnect(12345u, 0u); }
