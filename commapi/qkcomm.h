/* The communication API of the terminal suite (libQKCommLibEx.so).
 *
 * Every function returns a QKCOMM_RESULT code (0 or one of the negative
 * codes below) unless its comment says otherwise. A handle is a 32-bit id
 * from qkcommCreateHTHandle; 0 never names a handle. Time-outs are seconds.
 * Records keep their exact byte layouts (the terminals and host programs
 * read them byte for byte). This header is valid C and C++. */
#ifndef QKCOMM_H_
#define QKCOMM_H_

#include <stdint.h>

#ifdef __cplusplus
/* C++ callers share the record types of the communication core. */
#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"
#include "commcore/transport/qkcomm_param.h"
#define QKCOMM_API extern "C" __attribute__((visibility("default")))
#else
#define QKCOMM_API extern __attribute__((visibility("default")))

typedef int32_t QKCOMM_RESULT;
#define QKCOMM_OK 0
#define QKCOMM_OTHER (-306)
#define QKCOMM_CONVERT_FAILED (-307)
#define QKCOMM_INCOMPLETE (-308)
#define QKCOMM_FILENOTFOUND (-309)
#define QKCOMM_BIGDATA (-310)
#define QKCOMM_NETDOWN (-311)
#define QKCOMM_TIMEOUT (-312)
#define QKCOMM_CANCELED (-313)
#define QKCOMM_REFUSED (-314)
#define QKCOMM_NOTFOUND (-315)
#define QKCOMM_WOULDBLOCK (-316)
#define QKCOMM_NOTCONNECT (-317)
#define QKCOMM_INUSE (-318)
#define QKCOMM_NOTINITIALISED (-319)

/* Port kinds of QKCOMM_HTInfo.kind. */
#define QKPORT_COM 1
#define QKPORT_USB 2
#define QKPORT_LAN 3
#define QKPORT_SOCKSV 4
#define QKPORT_SOCK 5
#define QKPORT_MODEM 6
#define QKPORT_TEST 7
#define QKPORT_MEMORY 8
#define QKPORT_IRDA 9
#define QKPORT_RF 10
#define QKPORT_RFSV 11
#define QKPORT_MODEM115K 12

typedef struct QKCOMM_HTInfo {   /* 22 bytes */
  uint16_t id;                   /* terminal id; 0xFFFF = any */
  uint16_t kind;                 /* QKPORT_* */
  uint16_t port;                 /* COM number or TCP port */
  char ipaddr[16];               /* dotted IPv4 text */
} QKCOMM_HTInfo;

typedef struct _HTVersionInfo {  /* 80 bytes */
  uint8_t head[32];
  uint8_t tail[48];
} _HTVersionInfo;

typedef struct QKCOMM_HTInfo2 {  /* 102 bytes */
  QKCOMM_HTInfo info;
  _HTVersionInfo version;
} QKCOMM_HTInfo2;

typedef struct QKCOMM_FileInfo { /* 52 bytes */
  uint32_t size;
  char name[40];
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t reserved[2];
} QKCOMM_FileInfo;

typedef struct QKCOMM_TransProgress {   /* 28 bytes */
  uint32_t state;
  char name[16];
  uint32_t total;
  uint32_t done;
} QKCOMM_TransProgress;

typedef struct QKCOMM_TransProgress2 {  /* 272 bytes */
  uint32_t state;
  char name[260];
  uint32_t total;
  uint32_t done;
} QKCOMM_TransProgress2;

typedef struct QKCOMM_InitInfo {        /* 12 bytes */
  uint32_t value[3];
} QKCOMM_InitInfo;

typedef struct QKCOMM_COMPRESS_INFO {   /* 792 bytes */
  char source[260];
  char archive[260];
  char entry[260];
  uint16_t flags;
  uint16_t folder;
  uint32_t source_size;
  uint32_t archive_size;
} QKCOMM_COMPRESS_INFO;

typedef struct QKCOMM_UNCOMPRESS_INFO { /* 524 bytes */
  char archive[260];
  uint16_t flags;
  uint16_t folder;
  char destination[260];
} QKCOMM_UNCOMPRESS_INFO;

typedef struct QKCOMM_Param {           /* 536 bytes */
  uint32_t notify_window;   /* 0: every call is synchronous */
  uint32_t notify_message;
  char send_folder[260];
  char recv_folder[260];
  int32_t progress_mode;
  int32_t set_clock;
} QKCOMM_Param;
#endif /* __cplusplus */

typedef uint32_t QKCOMM_HANDLE;

/* Unit bits of qkcommSearchCradle and port bits of qkcommSearchHT: bits 0-9
 * name COM port 0 to 9 (search only). */
#define QKCOMM_UNIT_SERIAL 0x0400u
#define QKCOMM_UNIT_USB 0x0800u
#define QKCOMM_UNIT_ADDRESS_FILE 0x1000u
#define QKCOMM_UNIT_BROADCAST 0x2000u

/* Terminal search. A notify window of 0 searches synchronously (about 8 s
 * once probes run) and stores the number found in *count; otherwise
 * QKCOMM_WOULDBLOCK and, at the end, (notify_message, 0, found) is posted to
 * the window. The window belongs to the calling thread, whose message loop
 * must run. */
QKCOMM_API QKCOMM_RESULT qkcommSearchHT(uint32_t notify_window, uint32_t notify_message,
                                        uint32_t port_bits, int* count);
/* The same, also fetching each terminal's version information. */
QKCOMM_API QKCOMM_RESULT qkcommSearchHT2(uint32_t notify_window, uint32_t notify_message,
                                         uint32_t port_bits, int* count);
/* The next terminal found: 1, or 0 after the last one or while searching. */
QKCOMM_API int qkcommGetHTNext(QKCOMM_HTInfo* info);
QKCOMM_API int qkcommGetHTNext2(QKCOMM_HTInfo2* info);

/* A new handle, or 0 (null argument, notify window that does not exist, or
 * no proxy). */
QKCOMM_API QKCOMM_HANDLE qkcommCreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param);
/* Ends the handle's host and forgets the handle: 1. */
QKCOMM_API QKCOMM_RESULT qkcommCloseHTHandle(QKCOMM_HANDLE handle);
QKCOMM_API QKCOMM_RESULT qkcommGetHTInfo(QKCOMM_HANDLE handle, QKCOMM_HTInfo* info, QKCOMM_Param* param);

QKCOMM_API QKCOMM_RESULT qkcommConnect(QKCOMM_HANDLE handle, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommDisconnect(QKCOMM_HANDLE handle, uint32_t timeout);
/* 0 none, 1 connected, 2 a terminal is served; or a negative result. */
QKCOMM_API QKCOMM_RESULT qkcommIsConnect(QKCOMM_HANDLE handle);

/* A time-out of 1000 or more moves the file through a temporary ZIP archive
 * (1000 is taken off; the archive is used while the rest is below 100). */
QKCOMM_API QKCOMM_RESULT qkcommPutFile(QKCOMM_HANDLE handle, const char* local_path,
                                       const char* terminal_name, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommPutFile_Compress(QKCOMM_HANDLE handle, const char* local_path,
                                                const char* terminal_name, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommGetFile(QKCOMM_HANDLE handle, const char* terminal_name,
                                       const char* local_path, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommGetFile_Compress(QKCOMM_HANDLE handle, const char* terminal_name,
                                                const char* local_path, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommGetLogFiles(QKCOMM_HANDLE handle, uint8_t selector, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommFindFile(QKCOMM_HANDLE handle, uint8_t drive, int* count, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommFindFileNext(QKCOMM_HANDLE handle, QKCOMM_FileInfo* info);
QKCOMM_API QKCOMM_RESULT qkcommInitializeHT(QKCOMM_HANDLE handle, QKCOMM_InitInfo* info, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommRenameFile(QKCOMM_HANDLE handle, const char* old_name,
                                          const char* new_name, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommRemoveFile(QKCOMM_HANDLE handle, const char* name, uint32_t timeout);
/* Drive 255 sends every drive image. */
QKCOMM_API QKCOMM_RESULT qkcomm_PutDriveImage(QKCOMM_HANDLE handle, uint8_t drive, uint32_t timeout);
/* Listens accepting parameter and drive-image uploads too. */
QKCOMM_API QKCOMM_RESULT qkcomm_ListenAll(QKCOMM_HANDLE handle);
/* "4.7.6.1"; static, not to be freed. */
QKCOMM_API const char* qkcommGetVersion(void);
/* where = 1 works on the PC without a connection. */
QKCOMM_API QKCOMM_RESULT qkcommCompressFile(QKCOMM_HANDLE handle, QKCOMM_COMPRESS_INFO* info,
                                            uint16_t where, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommUnCompressFile(QKCOMM_HANDLE handle, QKCOMM_UNCOMPRESS_INFO* info,
                                              uint16_t where, uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommSendMessage(QKCOMM_HANDLE handle, uint32_t a, uint32_t b, uint32_t c,
                                           uint32_t timeout);
/* data: 1024 bytes. */
QKCOMM_API QKCOMM_RESULT qkcommSendData(QKCOMM_HANDLE handle, uint32_t a, const uint8_t* data,
                                        uint32_t timeout);
QKCOMM_API QKCOMM_RESULT qkcommListen(QKCOMM_HANDLE handle);
QKCOMM_API QKCOMM_RESULT qkcommStopListening(QKCOMM_HANDLE handle);
QKCOMM_API QKCOMM_RESULT qkcommCancel(QKCOMM_HANDLE handle);
/* Lists the units of the QKCOMM_UNIT_* bits; *count = the number found. */
QKCOMM_API QKCOMM_RESULT qkcommSearchCradle(uint32_t unit_bits, int* count);
/* The next unit: 1, or 0 at the end. */
QKCOMM_API int qkcommGetCradleNext(QKCOMM_HTInfo* info);
QKCOMM_API QKCOMM_RESULT qkcommSetLogFileOption(QKCOMM_HANDLE handle, uint32_t option);
QKCOMM_API QKCOMM_RESULT qkcommStopRemoteServer(QKCOMM_HANDLE handle, QKCOMM_RESULT code, uint32_t timeout);

/* Whether the Shift key is held: qkcommPutFile and qkcommGetFile then use
 * the archive (time-out + 1000 while below 1000). The library cannot read the
 * keyboard; the user interface reports the key here. Default: not held. */
QKCOMM_API void qkcommSetShiftKeyState(int held);

/* A host announces a transfer's progress to the notify window with code 10
 * and lParam = the address of the record in the caller's view of its status
 * block. That address is a token of this process, not a pointer: this call
 * copies the record it names into *out and returns 1; 0 when the address
 * lies in no status block of this process (its handle was closed) or out is
 * null. */
QKCOMM_API int qkcommReadTransProgress2(uint32_t address, QKCOMM_TransProgress2* out);

/* Name-IP look-ups at the address service (UDP). Names are zero-terminated
 * CP932 texts; text fields are read up to their terminator or their size. */
typedef struct NameIpQueryInfo { /* 108 bytes */
  char server_ip[16];      /* in: the service's dotted address */
  char terminal_ip[16];    /* GetIPByName out ("0.0.0.0" when not found); GetNameByIP in */
  uint16_t server_port;    /* in: the service's query port */
  char terminal_name[64];  /* GetIPByName in (1-63 bytes); GetNameByIP out, unchanged when not found */
  uint8_t spare[2];
  int32_t attempts;        /* sends; below 1 sends once */
  int32_t timeout_ms;      /* wait after each send */
} NameIpQueryInfo;

/* 1 when the service knows the name or the address, else 0 (also for an
 * invalid record or no answer within attempts x timeout_ms). */
QKCOMM_API int qkcommGetIPByName(NameIpQueryInfo* info);
QKCOMM_API int qkcommGetNameByIP(NameIpQueryInfo* info);

#endif /* QKCOMM_H_ */
