/*
 * Implements the terminal update record: its constructors' defaults, the getters that copy a part
 * out to the caller, STATE derivation against the application store, and a one-line text form with
 * its parser. Equality compares field by field through the helper comparators, so padding bytes
 * never affect it. FromString resets STATE to 15, so a parsed record reports 15 until ChangeState
 * runs.
 */
#include "raptlib/rapt_info.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "raptlib/text_scan.h"

namespace {

// strncmp stops at the first zero byte, so bytes after a terminator inside the array do not count.
// It also reads at most N bytes even when there is no terminator.
template <std::size_t N>
bool SameText(const char (&a)[N], const char (&b)[N]) {
  return std::strncmp(a, b, N) == 0;
}

bool SameTime(const SRaptTime& a, const SRaptTime& b) {
  return a.year == b.year && a.month == b.month && a.dayOfWeek == b.dayOfWeek && a.day == b.day &&
         a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.milliseconds == b.milliseconds;
}

// Named fields only: the padding byte takes no part.
bool SameHost(const SRaptHostInfo& a, const SRaptHostInfo& b) {
  return a.hostIP == b.hostIP && a.hostSubnet == b.hostSubnet && a.hostGateway == b.hostGateway &&
         a.TMModel == b.TMModel && SameText(a.ESSID, b.ESSID) && a.serialNo == b.serialNo &&
         std::memcmp(a.MACAddress, b.MACAddress, sizeof a.MACAddress) == 0 &&
         a.noHostIP == b.noHostIP && a.noHostSubnet == b.noHostSubnet &&
         a.noHostGateway == b.noHostGateway && a.noESSID == b.noESSID &&
         a.noSerialNo == b.noSerialNo;
}

bool SameSecurity(const SRaptSecurityInfo& a, const SRaptSecurityInfo& b) {
  return a.authority == b.authority && a.encrypt == b.encrypt && a.noAuthority == b.noAuthority &&
         a.noEncrypt == b.noEncrypt;
}

bool SameAdvance(const SRaptAdvanceInfo& a, const SRaptAdvanceInfo& b) {
  return a.dataTransPort == b.dataTransPort && a.broadcastPort == b.broadcastPort &&
         a.systemPort == b.systemPort && a.fileTransPort == b.fileTransPort &&
         a.retryCount == b.retryCount && a.retryInterval == b.retryInterval && a.dnsIP == b.dnsIP &&
         a.dnsIPSecondary == b.dnsIPSecondary && a.noDataTransPort == b.noDataTransPort &&
         a.noBroadcastPort == b.noBroadcastPort && a.noSystemPort == b.noSystemPort &&
         a.noFileTransPort == b.noFileTransPort && a.noRetryCount == b.noRetryCount &&
         a.noRetryInterval == b.noRetryInterval && a.noDnsIP == b.noDnsIP &&
         a.noDnsIPSecondary == b.noDnsIPSecondary;
}

}  // namespace

char* GetIPString(char* buffer, uint32_t ip) {
  if (buffer == nullptr) return nullptr;
  std::snprintf(buffer, 16, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
                (ip >> 24) & 0xFF);
  return buffer;
}

CRaptInfo::CRaptInfo() {
  // Zeroes the whole object, padding included, before the defaults are set. SetInvalid must come
  // after the memset, or the memset would overwrite it.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  base_.priority = -1;
  base_.newApp.SetInvalid();
  base_.curApp.SetInvalid();
  base_.state = STATE_NO_NEW_APP;
}

char* CRaptInfo::GetIp(char* buffer) const { return GetIPString(buffer, base_.ip); }

void CRaptInfo::GetNewInfo(CAPPInfo* out) const {
  if (out) *out = base_.newApp;
}

void CRaptInfo::GetCurInfo(CAPPInfo* out) const {
  if (out) *out = base_.curApp;
}

void CRaptInfo::GetBaseInfo(SRaptBaseInfo* out) const {
  if (out) *out = base_;
}

void CRaptInfo::GetHostInfo(SRaptHostInfo* out) const {
  if (out) *out = host_;
}

void CRaptInfo::GetSecurityInfo(SRaptSecurityInfo* out) const {
  if (out) *out = security_;
}

void CRaptInfo::GetAdvanceInfo(SRaptAdvanceInfo* out) const {
  if (out) *out = advance_;
}

int CRaptInfo::Set(uint32_t ip, const char* comment, int16_t priority, const char* filename,
                   int type) {
  base_.ip = ip;
  CopyTextField(base_.comment, sizeof base_.comment, comment);
  base_.priority = priority;
  // The new application is rebuilt from the file name and type alone, replacing any title, version
  // and model it had.
  base_.newApp = CAPPInfo(filename, type, "", nullptr, ModelUnknown);
  return 0;
}

int CRaptInfo::Set(const SRaptBaseInfo& base, const SRaptHostInfo& host,
                   const SRaptSecurityInfo& security, const SRaptAdvanceInfo& advance) {
  // Plain copies: STATE comes over with base as given and is not recomputed.
  base_ = base;
  host_ = host;
  security_ = security;
  advance_ = advance;
  return 0;
}

int CRaptInfo::ChangeState(const CAPPInfo* apps, int count) {
  // Kept to report whether STATE changed.
  const int32_t before = base_.state;
  if (base_.newApp.IsInvalid()) {
    base_.state = STATE_NO_NEW_APP;
  } else {
    // For example, a valid current application that equals the new one apart from its file name
    // gives 0. If the new one is also absent from `apps`, bit 2 is added and the result is 2.
    int32_t state = base_.curApp.IsInvalid()                             ? STATE_CUR_UNKNOWN
                    : !base_.curApp.IsEqualWithoutFilename(base_.newApp) ? STATE_NEED_UPDATE
                                                                         : STATE_UP_TO_DATE;
    // Bit 2 is set first and cleared only by an exact match, so a null `apps` or a count of 0
    // always leaves the file missing.
    state |= STATE_FILE_MISSING;
    for (int i = 0; apps != nullptr && i < count; ++i) {
      // Presence needs full CAPPInfo equality, file name included, whereas the update test above
      // ignores the file name.
      if (apps[i] == base_.newApp) {
        state &= ~STATE_FILE_MISSING;
        break;
      }
    }
    base_.state = state;
  }
  return base_.state != before ? 1 : 0;
}

int CRaptInfo::ToString(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return -1;
  char ip[16];
  char new_app[CAPPInfo::kFilenameSize + CAPPInfo::kTitleSize + 16];
  char cur_app[sizeof new_app];
  if (base_.newApp.ToString(new_app, sizeof new_app) < 0 ||
      base_.curApp.ToString(cur_app, sizeof cur_app) < 0)
    return -1;
  // Each application's text is built in its own buffer first. A result of `size` or more means
  // snprintf cut the text; that counts as not fitting, even though the buffer then holds the cut
  // text.
  int n = std::snprintf(buffer, std::size_t(size), "[%s] %s %d new=<%s> cur=<%s>",
                        GetIPString(ip, base_.ip), base_.comment, base_.priority, new_app, cur_app);
  if (n < 0 || n >= size) return -1;
  return n;
}

int CRaptInfo::FromString(const char* text) {
  if (text == nullptr) return -1;
  const std::string_view all(text);
  rapttext::Scanner s(all);
  int octet[4];
  // Expects [a.b.c.d] with each octet from 0 to 255, then a space, the comment word, a space and
  // the priority.
  if (!s.Skip('[')) return -1;
  for (int i = 0; i < 4; ++i) {
    if ((i > 0 && !s.Skip('.')) || !s.Unsigned(&octet[i]) || octet[i] > 255) return -1;
  }
  if (!s.Skip(']') || !s.Skip(' ')) return -1;
  std::string_view comment = s.Word();
  int priority = 0;
  if (!s.Skip(' ') || !s.Number(&priority, true)) return -1;
  // A comment of 62 bytes or more would leave no room for the terminator in the 62-byte array.
  if (comment.size() >= sizeof base_.comment) return -1;
  for (char c : std::string_view(" new=<"))
    if (!s.Skip(c)) return -1;
  CAPPInfo new_app;
  // The application parsers work on the raw text from the current offset and return how many
  // characters they used, so the offsets into `all` are summed by hand.
  int used = new_app.FromString(text + s.used());
  if (used < 0) return -1;
  rapttext::Scanner rest(all.substr(s.used() + std::size_t(used)));
  for (char c : std::string_view("> cur=<"))
    if (!rest.Skip(c)) return -1;
  // The absolute offset just after "cur=<", built from the three parsed spans.
  const std::size_t cur_at = s.used() + std::size_t(used) + rest.used();
  CAPPInfo cur_app;
  int used_cur = cur_app.FromString(text + cur_at);
  // The current application must be followed directly by '>'.
  if (used_cur < 0 || text[cur_at + std::size_t(used_cur)] != '>') return -1;

  // Nothing in the record changes until every part has parsed, so a failed parse leaves the record
  // as it was.
  base_.ip = uint32_t(octet[0]) | uint32_t(octet[1]) << 8 | uint32_t(octet[2]) << 16 |
             uint32_t(octet[3]) << 24;
  // Zero-filled first, so the copied comment, which string_view::copy does not terminate, ends in
  // a zero byte.
  std::memset(base_.comment, 0, sizeof base_.comment);
  comment.copy(base_.comment, comment.size());
  base_.priority = static_cast<int16_t>(priority);
  base_.newApp = new_app;
  base_.curApp = cur_app;
  base_.state = STATE_NO_NEW_APP;
  // Counts the characters up to and including the closing '>'.
  return static_cast<int>(cur_at + std::size_t(used_cur) + 1);
}

bool operator==(const CRaptInfo& a, const CRaptInfo& b) {
  const SRaptBaseInfo& x = a.base_;
  const SRaptBaseInfo& y = b.base_;
  // systemVer is not among the compared fields, and the applications go through CAPPInfo's !=
  // rather than ==.
  return x.ip == y.ip && x.priority == y.priority && x.state == y.state &&
         SameText(x.comment, y.comment) && !(x.curApp != y.curApp) && !(x.newApp != y.newApp) &&
         SameText(x.nickname, y.nickname) && x.monitorState == y.monitorState &&
         x.useDHCP == y.useDHCP && SameTime(x.timeUpdate, y.timeUpdate) &&
         SameHost(a.host_, b.host_) && SameSecurity(a.security_, b.security_) &&
         SameAdvance(a.advance_, b.advance_);
}

bool operator!=(const CRaptInfo& a, const CRaptInfo& b) { return !(a == b); }

// Same defaults as CRaptInfo's constructor, for the earlier layout without systemVer.
CRaptOldInfo::CRaptOldInfo() {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  base.priority = -1;
  base.newApp.SetInvalid();
  base.curApp.SetInvalid();
  base.state = STATE_NO_NEW_APP;
}
