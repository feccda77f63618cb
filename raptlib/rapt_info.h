#pragma once
// The update record of one wireless terminal: its address or DHCP nickname,
// update priority, the application it should run ("new"), the one it last
// reported ("current"), the derived update state, and its network, security
// and advanced settings. The 948-byte layout is part of the terminal store
// file and of the library's interface.
//
// IPv4 addresses are 32-bit values with the first octet in the lowest byte.
// Absent flags are 1 when the item is not set; the terminal-management file
// then leaves it out. Texts are CP932 bytes, zero-terminated.
#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "raptlib/app_info.h"

// Update state (signed 32-bit): STATE_NO_NEW_APP, or a sum of the bits
// below; 0 means up to date.
enum : int32_t {
  STATE_UP_TO_DATE = 0,
  STATE_FILE_MISSING = 2,  // the new application's file is not in the application store
  STATE_NEED_UPDATE = 4,   // the current application differs from the new one
  STATE_CUR_UNKNOWN = 8,   // the current application is unknown
  STATE_NO_NEW_APP = 15,   // no new application assigned
};

// MONITOR_STATE bit that hides a record from the look-ups by address and by
// nickname that honour it. Other values mean nothing to the library.
constexpr int32_t MONITOR_STATE_HIDDEN = 4;

// A local date and time, 16 bits per field.
struct SRaptTime {
  uint16_t year;
  uint16_t month;
  uint16_t dayOfWeek;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};
static_assert(sizeof(SRaptTime) == 16);

struct SRaptBaseInfo {
  uint32_t ip;        // 0 for a DHCP terminal without a known address
  char nickname[64];  // identifies a DHCP terminal
  char comment[62];   // at most 61 bytes
  int16_t priority;
  CAPPInfo newApp;
  CAPPInfo curApp;
  int32_t state;         // STATE
  int32_t monitorState;  // MONITOR_STATE
  int32_t useDHCP;       // non-zero: the terminal gets its address by DHCP
  SRaptTime timeUpdate;  // last update time
  char systemVer[12];
};

struct SRaptHostInfo {
  uint32_t hostIP;
  uint32_t hostSubnet;
  uint32_t hostGateway;
  int32_t TMModel;
  char ESSID[36];
  uint32_t serialNo;
  uint8_t MACAddress[6];
  uint8_t noHostIP;
  uint8_t noHostSubnet;
  uint8_t noHostGateway;
  uint8_t noESSID;
  uint8_t noSerialNo;
  uint8_t padding;
};

struct SRaptSecurityInfo {
  uint32_t authority;
  uint32_t encrypt;
  uint8_t noAuthority;
  uint8_t noEncrypt;
  uint8_t padding[2];
};

struct SRaptAdvanceInfo {
  uint16_t dataTransPort;
  uint16_t broadcastPort;
  uint16_t systemPort;
  uint16_t fileTransPort;
  uint16_t retryCount;
  uint16_t retryInterval;
  uint32_t dnsIP;
  uint32_t dnsIPSecondary;
  uint8_t noDataTransPort;
  uint8_t noBroadcastPort;
  uint8_t noSystemPort;
  uint8_t noFileTransPort;
  uint8_t noRetryCount;
  uint8_t noRetryInterval;
  uint8_t noDnsIP;
  uint8_t padding;
  uint32_t noDnsIPSecondary;  // non-zero: absent
};

// The base part of the earlier record form: the same without systemVer.
struct SRaptOldBaseInfo {
  uint32_t ip;
  char nickname[64];
  char comment[62];
  int16_t priority;
  CAPPInfo newApp;
  CAPPInfo curApp;
  int32_t state;
  int32_t monitorState;
  int32_t useDHCP;
  SRaptTime timeUpdate;
};

static_assert(sizeof(SRaptBaseInfo) == 836);
static_assert(sizeof(SRaptHostInfo) == 68);
static_assert(sizeof(SRaptSecurityInfo) == 12);
static_assert(sizeof(SRaptAdvanceInfo) == 32);
static_assert(sizeof(SRaptOldBaseInfo) == 824);
static_assert(offsetof(SRaptBaseInfo, priority) == 130 && offsetof(SRaptBaseInfo, newApp) == 132 &&
              offsetof(SRaptBaseInfo, curApp) == 464 && offsetof(SRaptBaseInfo, state) == 796 &&
              offsetof(SRaptBaseInfo, timeUpdate) == 808 &&
              offsetof(SRaptBaseInfo, systemVer) == 824);
static_assert(offsetof(SRaptHostInfo, ESSID) == 16 && offsetof(SRaptHostInfo, serialNo) == 52 &&
              offsetof(SRaptHostInfo, MACAddress) == 56 && offsetof(SRaptHostInfo, noHostIP) == 62);
static_assert(offsetof(SRaptAdvanceInfo, dnsIP) == 12 &&
              offsetof(SRaptAdvanceInfo, noDataTransPort) == 20 &&
              offsetof(SRaptAdvanceInfo, noDnsIPSecondary) == 28);

class CRaptInfo;
QK_EXPORT bool operator==(const CRaptInfo& a, const CRaptInfo& b);
QK_EXPORT bool operator!=(const CRaptInfo& a, const CRaptInfo& b);

// Trivially copyable, as CAPPInfo: lists live in RaptAlloc storage.
class QK_EXPORT CRaptInfo {
 public:
  // Address 0, empty texts, priority -1, both applications invalid, STATE
  // 15, everything else 0.
  CRaptInfo();

  uint32_t GetIp() const { return base_.ip; }
  // Writes "%d.%d.%d.%d" (first octet first) into `buffer` (at least 16
  // bytes): the buffer, or null for a null buffer.
  char* GetIp(char* buffer) const;
  const char* GetNickname() const { return base_.nickname; }
  const char* GetTitle() const { return base_.comment; }  // the comment
  int16_t GetPriority() const { return base_.priority; }
  const char* GetSystemVer() const { return base_.systemVer; }
  void GetNewInfo(CAPPInfo* out) const;
  void GetCurInfo(CAPPInfo* out) const;
  int GetState() const { return base_.state; }
  int GetMonitorState() const { return base_.monitorState; }
  int GetUseDHCP() const { return base_.useDHCP; }
  const SRaptTime& GetTimeUpdate() const { return base_.timeUpdate; }

  // Each part by reference, or copied into the caller's structure.
  SRaptBaseInfo& GetBaseInfo() { return base_; }
  const SRaptBaseInfo& GetBaseInfo() const { return base_; }
  void GetBaseInfo(SRaptBaseInfo* out) const;
  SRaptHostInfo& GetHostInfo() { return host_; }
  const SRaptHostInfo& GetHostInfo() const { return host_; }
  void GetHostInfo(SRaptHostInfo* out) const;
  SRaptSecurityInfo& GetSecurityInfo() { return security_; }
  const SRaptSecurityInfo& GetSecurityInfo() const { return security_; }
  void GetSecurityInfo(SRaptSecurityInfo* out) const;
  SRaptAdvanceInfo& GetAdvanceInfo() { return advance_; }
  const SRaptAdvanceInfo& GetAdvanceInfo() const { return advance_; }
  void GetAdvanceInfo(SRaptAdvanceInfo* out) const;

  // Address, comment (cut to 61 bytes) and priority; the new application
  // becomes {that file name, that type, empty title, version 0xFF 0xFF,
  // model -1}. Returns 0.
  int Set(uint32_t ip, const char* comment, int16_t priority, const char* filename, int type);
  // Copies the four parts. Returns 0.
  int Set(const SRaptBaseInfo& base, const SRaptHostInfo& host, const SRaptSecurityInfo& security,
          const SRaptAdvanceInfo& advance);

  // Predicates on a STATE value (the record itself is not looked at).
  static bool IsNoFile(int state) { return (state & 12) != 0 && (state & 2) != 0; }
  static bool IsNoNeedUpdate(int state) { return (state & 12) == 0; }
  static bool IsInUpdate(int state) { return (state & 2) == 0; }

 protected:
  friend class CUpdateManager;
  friend class CRaptIF;

  // Recomputes STATE against the applications of the application store:
  // 15 without a new application; else 8 (current unknown), 4 (current
  // differs by title or version) or 0, plus 2 unless an entry of `apps`
  // equals the new application. Non-zero when STATE changed. A new
  // application whose file is missing stays assigned (STATE shows bit 2),
  // so a file that is away for a moment costs no assignment.
  int ChangeState(const CAPPInfo* apps, int count);

  // "[%s] %s %d new=<%s> cur=<%s>": the length, or -1 when it does not fit.
  int ToString(char* buffer, int size) const;
  // Reads that form back (STATE becomes 15): the characters used, or -1.
  int FromString(const char* text);

 private:
  friend bool operator==(const CRaptInfo& a, const CRaptInfo& b);
  friend struct RaptInfoCodec;
  SRaptBaseInfo base_;
  SRaptHostInfo host_;
  SRaptSecurityInfo security_;
  SRaptAdvanceInfo advance_;
};

// The earlier record form, read once to migrate an old store.
class QK_EXPORT CRaptOldInfo {
 public:
  CRaptOldInfo();

  static bool IsNoFile(int state) { return CRaptInfo::IsNoFile(state); }
  static bool IsNoNeedUpdate(int state) { return CRaptInfo::IsNoNeedUpdate(state); }
  static bool IsInUpdate(int state) { return CRaptInfo::IsInUpdate(state); }

  SRaptOldBaseInfo base;
  SRaptHostInfo host;
  SRaptSecurityInfo security;
  SRaptAdvanceInfo advance;
};

static_assert(sizeof(CRaptInfo) == 948);
static_assert(sizeof(CRaptOldInfo) == 936);

// Writes "%d.%d.%d.%d" of `ip` (first octet first) into `buffer` (at least
// 16 bytes): the buffer, or null for a null buffer.
QK_EXPORT char* GetIPString(char* buffer, uint32_t ip);
