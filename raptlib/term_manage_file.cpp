/*
 * Writes terminal records to a Shift_JIS XML file through libxml2 and reads them back, converting
 * text between the records' CP932 bytes and UTF-8 at each element. Writing adds one
 * TerminalProperty element per record under the TerminalManagement root, with text nodes for the
 * indentation. Writer's ok flag stops all output at the first failure. Reading passes each element
 * child of the root through ReadRecord: a failure of the base or host part skips the record, while
 * security and advanced items that are missing or refused only set their absent flags. Models that
 * take no optional settings get every absent flag set after reading.
 */
#include "raptlib/term_manage_file.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/codepage.h"
#include "platform/xml_cp932.h"
#include "raptlib/text_scan.h"

namespace {

// libxml2 takes names and text as xmlChar pointers; this only changes the pointer type.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Buffer sizes of the reader (each with its terminating zero).
constexpr std::size_t kNicknameBuffer = 64;
// ReadText refuses text whose CP932 form is not shorter than its buffer: a 62-byte comment is
// refused and a 61-byte one is kept.
constexpr std::size_t kCommentBuffer = 62;
constexpr std::size_t kTitleBuffer = 62;
constexpr std::size_t kSystemVersionBuffer = 11;
constexpr std::size_t kFilenameBuffer = 260;
constexpr std::size_t kEssidBuffer = 33;
// The written MAC form, six two-digit groups and five dashes, takes 17 bytes, within these 20.
constexpr std::size_t kMacBuffer = 20;

// ---- writing ----

class Writer {
 public:
  // Appends to root_, and sets ok_ to false at the first failed libxml2 call or conversion; every
  // later call then adds nothing.
  explicit Writer(xmlNode* root) : root_(root) {}
  bool ok() const { return ok_; }

  // Each optional item is written only when its absent flag is clear, so ReadRecord finds it
  // missing and sets the flag again.
  void Record(const CRaptInfo& r) {
    const SRaptBaseInfo& b = r.GetBaseInfo();
    const SRaptHostInfo& h = r.GetHostInfo();
    const SRaptSecurityInfo& s = r.GetSecurityInfo();
    const SRaptAdvanceInfo& a = r.GetAdvanceInfo();
    Indent(root_, "\n\t");
    xmlNode* p = xmlNewChild(root_, nullptr, X("TerminalProperty"), nullptr);
    Item(p, "IP", Address(b.ip));
    Item(p, "nickname", b.nickname);
    Item(p, "comment", b.comment);
    Item(p, "priority", Number(b.priority));
    Item(p, "status", Number(b.state));
    App(p, "presentSCBInfo", b.curApp);
    App(p, "newSCBInfo", b.newApp);
    // Only the date and the time to the second are written; dayOfWeek and milliseconds are lost
    // and read back as 0.
    char time[40];
    std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d", b.timeUpdate.year,
                  b.timeUpdate.month, b.timeUpdate.day, b.timeUpdate.hour, b.timeUpdate.minute,
                  b.timeUpdate.second);
    Item(p, "updateTime", time);
    Item(p, "monitorState", Number(b.monitorState));
    Item(p, "useDHCP", Number(b.useDHCP));
    Item(p, "systemVersion", b.systemVer);
    if (!h.noHostIP) Item(p, "hostIP", Address(h.hostIP));
    if (!h.noHostSubnet) Item(p, "hostSubnet", Address(h.hostSubnet));
    if (!h.noHostGateway) Item(p, "hostGateway", Address(h.hostGateway));
    Item(p, "TMModel", Number(h.TMModel));
    if (!h.noESSID) Item(p, "ESSID", h.ESSID);
    // serialNo is written signed, so 4000000000 appears as -294967296; ReadNumber accepts it, and
    // the cast back restores the same 32 bits.
    if (!h.noSerialNo) Item(p, "serialNo", Number(int32_t(h.serialNo)));
    char mac[20];
    // Lowercase hex joined by dashes, the form ParseMac reads back.
    std::snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", h.MACAddress[0],
                  h.MACAddress[1], h.MACAddress[2], h.MACAddress[3], h.MACAddress[4],
                  h.MACAddress[5]);
    Item(p, "MACAddress", mac);
    if (!s.noAuthority) Item(p, "authority", Number(int32_t(s.authority)));
    if (!s.noEncrypt) Item(p, "encrypt", Number(int32_t(s.encrypt)));
    if (!a.noDataTransPort) Item(p, "dataTransPort", Number(a.dataTransPort));
    if (!a.noBroadcastPort) Item(p, "broadcastPort", Number(a.broadcastPort));
    if (!a.noSystemPort) Item(p, "systemPort", Number(a.systemPort));
    if (!a.noFileTransPort) Item(p, "fileTransPort", Number(a.fileTransPort));
    if (!a.noRetryCount) Item(p, "retryCount", Number(a.retryCount));
    if (!a.noRetryInterval) Item(p, "retryInterval", Number(a.retryInterval));
    if (!a.noDnsIP) Item(p, "dnsIP", Address(a.dnsIP));
    if (a.noDnsIPSecondary == 0) Item(p, "dnsIPSecondary", Address(a.dnsIPSecondary));
    Indent(p, "\n\t");
  }

  // Called once after the last record, so the root's closing tag goes on a line of its own.
  void End() { Indent(root_, "\n"); }

 private:
  static std::string Number(int32_t v) { return std::to_string(v); }
  static std::string Address(uint32_t ip) {
    char buf[16];
    return GetIPString(buf, ip);
  }

  void Indent(xmlNode* parent, const char* text) {
    // Does nothing once ok_ is false, and a null result from xmlAddChild counts as a failure.
    if (ok_ && !xmlAddChild(parent, xmlNewDocText(parent->doc, X(text)))) ok_ = false;
  }

  // An element with its text (CP932 bytes, stored as UTF-8), on its own line.
  void Item(xmlNode* parent, const char* name, const std::string& cp932,
            const char* indent = "\n\t\t") {
    if (!ok_) return;
    Indent(parent, indent);
    // Text that cannot be converted sets bad_text_, so CreateTermManageFile can return
    // kTermFileBadText instead of out-of-memory.
    auto utf8 = qk::cp::Cp932ToUtf8(cp932);
    if (!utf8) {
      bad_text_ = true;
      ok_ = false;
      return;
    }
    if (!xmlNewTextChild(parent, nullptr, X(name), X(utf8->c_str()))) ok_ = false;
  }

  void App(xmlNode* parent, const char* name, const CAPPInfo& app) {
    if (!ok_) return;
    Indent(parent, "\n\t\t");
    xmlNode* e = xmlNewChild(parent, nullptr, X(name), nullptr);
    if (!e) {
      ok_ = false;
      return;
    }
    char version[8] = "";
    app.GetVersion(version);
    // An invalid application keeps its element, but with an empty filename and title.
    Item(e, "filename", app.IsInvalid() ? "" : app.GetFilename(), "\n\t\t\t");
    Item(e, "title", app.IsInvalid() ? "" : app.GetTitle(), "\n\t\t\t");
    Item(e, "version", version, "\n\t\t\t");
    Indent(e, "\n\t\t");
  }

 public:
  bool bad_text() const { return bad_text_; }

 private:
  xmlNode* root_;
  bool ok_ = true;
  bool bad_text_ = false;
};

// ---- reading ----

enum class Got { kMissing, kRefused, kOk };

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only the first direct child with that name counts: later duplicates are ignored, and deeper
// elements are not searched.
xmlNode* FirstChildElement(xmlNode* parent, const char* name) {
  for (xmlNode* c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, X(name)) == 0) return c;
  return nullptr;
}

// Appends the text and CDATA under `node`. Entity references are passed
// over: their text is never expanded (nor fetched).
void GatherText(const xmlNode* node, std::string* out) {
  // Nested elements add their text in document order, so <a>1<b>2</b>3</a> gives "123".
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out->append(reinterpret_cast<const char*>(c->content));
    } else if (c->type == XML_ELEMENT_NODE) {
      GatherText(c, out);
    }
  }
}

// The element's text as the DOM gives it with white space not preserved:
// its content without blanks at either end.
std::string ElementText(const xmlNode* e) {
  std::string s;
  GatherText(e, &s);
  // Only the four XML blanks are trimmed, and only at the ends: " 42\n" becomes "42", and inner
  // blanks stay.
  std::size_t b = 0;
  std::size_t end = s.size();
  while (b < end && IsXmlBlank(s[b])) ++b;
  while (end > b && IsXmlBlank(s[end - 1])) --end;
  return s.substr(b, end - b);
}

// The text in CP932 when it fits a buffer of `buffer` bytes with its zero.
Got ReadText(xmlNode* parent, const char* name, std::size_t buffer, std::string* out) {
  xmlNode* e = FirstChildElement(parent, name);
  if (!e) return Got::kMissing;
  // The length is checked on the CP932 bytes, after conversion, since those are what fill the
  // fixed fields; text that cannot be converted is refused like overlong text.
  auto cp = qk::cp::Utf8ToCp932(ElementText(e));
  if (!cp || cp->size() >= buffer) return Got::kRefused;
  *out = std::move(*cp);
  return Got::kOk;
}

// A signed 32-bit decimal number that is the whole text; empty reads as 0.
Got ReadNumber(xmlNode* parent, const char* name, int32_t* out) {
  std::string text;
  Got g = ReadText(parent, name, 64, &text);
  if (g != Got::kOk) return g;
  std::size_t i = 0;
  bool negative = false;
  // One leading sign is allowed. A sign alone is refused, while empty text reads as 0.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) {
    if (i > 0) return Got::kRefused;
    *out = 0;
    return Got::kOk;
  }
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return Got::kRefused;
    v = v * 10 + (text[i] - '0');
    // The loop stops once the value passes 2147483648, so a long string of digits cannot overflow
    // v. That bound lets -2147483648 through, while 2147483648 itself fails the check below.
    if (v > int64_t(INT32_MAX) + 1) return Got::kRefused;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return Got::kRefused;
  *out = int32_t(v);
  return Got::kOk;
}

// Exactly four decimal numbers 0..255 separated by dots.
bool ParseAddress(std::string_view text, uint32_t* out) {
  rapttext::Scanner s(text);
  uint32_t ip = 0;
  for (int i = 0; i < 4; ++i) {
    int v = 0;
    if ((i > 0 && !s.Skip('.')) || !s.Unsigned(&v) || v > 255) return false;
    ip |= uint32_t(v) << (8 * i);
  }
  // Any text after the fourth number refuses the whole address.
  if (!s.AtEnd()) return false;
  *out = ip;
  return true;
}

Got ReadAddress(xmlNode* parent, const char* name, uint32_t* out) {
  std::string text;
  Got g = ReadText(parent, name, 64, &text);
  if (g != Got::kOk) return g;
  return ParseAddress(text, out) ? Got::kOk : Got::kRefused;
}

bool ParseTime(std::string_view text, SRaptTime* t) {
  rapttext::Scanner s(text);
  int v[6];
  const char seps[] = {'-', '-', 'T', ':', ':'};
  for (int i = 0; i < 6; ++i) {
    // Each of the six numbers only has to fit in 16 bits; month, day and time are not checked for
    // range.
    if ((i > 0 && !s.Skip(seps[i - 1])) || !s.Unsigned(&v[i]) || v[i] > 0xFFFF) return false;
  }
  // The text carries no dayOfWeek or milliseconds, so both are set to 0.
  if (!s.AtEnd()) return false;
  *t = SRaptTime{uint16_t(v[0]), uint16_t(v[1]), 0, uint16_t(v[2]), uint16_t(v[3]),
                 uint16_t(v[4]), uint16_t(v[5]), 0};
  return true;
}

// Used when a record has no updateTime. The year and month are moved from tm's counting (from
// 1900, from 0) to calendar numbers, and milliseconds come from the nanoseconds.
SRaptTime LocalNow() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm lt;
  ::localtime_r(&ts.tv_sec, &lt);
  return SRaptTime{uint16_t(lt.tm_year + 1900), uint16_t(lt.tm_mon + 1),       uint16_t(lt.tm_wday),
                   uint16_t(lt.tm_mday),        uint16_t(lt.tm_hour),          uint16_t(lt.tm_min),
                   uint16_t(lt.tm_sec),         uint16_t(ts.tv_nsec / 1000000)};
}

bool ParseMac(std::string_view text, uint8_t mac[6]) {
  rapttext::Scanner s(text);
  for (int i = 0; i < 6; ++i) {
    int v = 0;
    // Exactly six groups joined by dashes are read, and any text after the sixth refuses the MAC.
    if ((i > 0 && !s.Skip('-')) || !s.HexByte(&v)) return false;
    mac[i] = uint8_t(v);
  }
  return s.AtEnd();
}

template <std::size_t N>
void SetField(char (&field)[N], const std::string& text) {
  // The whole field is zeroed, then at most N - 1 bytes are copied, so the text always ends inside
  // the field.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// An application element; absent: the application stays invalid.
CAPPInfo ReadApp(xmlNode* parent, const char* name) {
  xmlNode* e = FirstChildElement(parent, name);
  if (!e) return CAPPInfo();
  std::string filename;
  std::string title;
  std::string version;
  // An overlong name or title reads as if it were missing: a cut name
  // would name another file.
  if (ReadText(e, "filename", kFilenameBuffer, &filename) != Got::kOk) filename.clear();
  if (ReadText(e, "title", kTitleBuffer, &title) != Got::kOk) title.clear();
  // The extension picks the type, compared without regard to case; any other name, an empty one
  // included, gives AppTypeSB2.
  int type = rapttext::EndsWithNoCase(filename, ".xho")   ? AppTypeXho
             : rapttext::EndsWithNoCase(filename, ".sb3") ? AppTypeSB3
                                                          : AppTypeSB2;
  // Both bytes stay 0xFF unless the text is exactly two numbers from 0 to 255 joined by a dot:
  // "3.12" gives {3, 12}, while "3" or "3.256" keep {0xFF, 0xFF}.
  unsigned char bytes[2] = {0xFF, 0xFF};
  if (ReadText(e, "version", 64, &version) == Got::kOk) {
    rapttext::Scanner s(version);
    int major = 0;
    int minor = 0;
    if (s.Unsigned(&major) && s.Skip('.') && s.Unsigned(&minor) && s.AtEnd() && major <= 255 &&
        minor <= 255) {
      bytes[0] = uint8_t(major);
      bytes[1] = uint8_t(minor);
    }
  }
  return CAPPInfo(filename.c_str(), type, title.c_str(), bytes, ModelUnknown);
}

bool ReadBase(xmlNode* p, SRaptBaseInfo* b) {
  int32_t dhcp = 0;
  // useDHCP is required, and it decides whether IP or nickname is required.
  if (ReadNumber(p, "useDHCP", &dhcp) != Got::kOk) return false;
  b->useDHCP = dhcp;
  uint32_t ip = 0;
  // With DHCP off, the IP address is required; with DHCP on, a missing or bad one leaves ip at 0
  // from ReadRecord's zero fill.
  if (ReadAddress(p, "IP", &ip) == Got::kOk)
    b->ip = ip;
  else if (!dhcp)
    return false;
  std::string text;
  // The nickname is read only with DHCP on, and then it must be present and non-empty; with DHCP
  // off the field stays zero.
  if (dhcp) {
    if (ReadText(p, "nickname", kNicknameBuffer, &text) != Got::kOk || text.empty()) return false;
    SetField(b->nickname, text);
  }
  // text is stored only on kOk, so a missing or overlong comment leaves the field zero.
  if (ReadText(p, "comment", kCommentBuffer, &text) == Got::kOk) SetField(b->comment, text);
  int32_t v = 0;
  // Priority defaults to 2 when it is missing or outside 0..4; status defaults to 4 when missing,
  // and any number read for it is kept.
  b->priority = ReadNumber(p, "priority", &v) == Got::kOk && v >= 0 && v <= 4 ? int16_t(v) : 2;
  b->state = ReadNumber(p, "status", &v) == Got::kOk ? v : 4;
  b->curApp = ReadApp(p, "presentSCBInfo");
  b->newApp = ReadApp(p, "newSCBInfo");
  // A present but unreadable updateTime becomes all zeros, while a missing one takes the current
  // local time.
  if (xmlNode* e = FirstChildElement(p, "updateTime")) {
    if (!ParseTime(ElementText(e), &b->timeUpdate)) b->timeUpdate = SRaptTime{};
  } else {
    b->timeUpdate = LocalNow();
  }
  b->monitorState = ReadNumber(p, "monitorState", &v) == Got::kOk ? v : 4;
  if (ReadText(p, "systemVersion", kSystemVersionBuffer, &text) == Got::kOk)
    SetField(b->systemVer, text);
  return true;
}

// Model numbers 12, 13, 25 and 35 become 10, 11, 22 and 32 before KnownModel checks them, so a
// file holding 12 gives a record holding 10.
int32_t MapModel(int32_t model) {
  switch (model) {
    case 12:
      return 10;
    case 13:
      return 11;
    case 25:
      return 22;
    case 35:
      return 32;
    default:
      return model;
  }
}

// After MapModel, only these fourteen numbers are accepted as TMModel.
bool KnownModel(int32_t model) {
  for (int32_t m : {1, 3, 10, 11, 14, 15, 22, 23, 32, 33, 150, 151, 160, 161})
    if (m == model) return true;
  return false;
}

// Models whose terminals take none of the optional settings.
bool ModelWithoutSettings(int32_t model) {
  for (int32_t m : {14, 15, 150, 151, 160, 161})
    if (m == model) return true;
  return false;
}

bool ReadHost(xmlNode* p, SRaptHostInfo* h) {
  int32_t model = 0;
  // TMModel and MACAddress are required; every other host item is optional.
  if (ReadNumber(p, "TMModel", &model) != Got::kOk) return false;
  model = MapModel(model);
  if (!KnownModel(model)) return false;
  h->TMModel = model;
  std::string mac;
  if (ReadText(p, "MACAddress", kMacBuffer, &mac) != Got::kOk || !ParseMac(mac, h->MACAddress))
    return false;
  uint32_t a = 0;
  // The comma expression stores the value and gives flag 0 only when the item is accepted;
  // otherwise the field keeps its zero.
  h->noHostIP = ReadAddress(p, "hostIP", &a) == Got::kOk ? (h->hostIP = a, 0) : 1;
  // A subnet that parses but is not a contiguous mask counts as absent.
  h->noHostSubnet = ReadAddress(p, "hostSubnet", &a) == Got::kOk && IsValidSubnetMask(a)
                        ? (h->hostSubnet = a, 0)
                        : 1;
  h->noHostGateway = ReadAddress(p, "hostGateway", &a) == Got::kOk ? (h->hostGateway = a, 0) : 1;
  std::string essid;
  h->noESSID = ReadText(p, "ESSID", kEssidBuffer, &essid) == Got::kOk && IsValidEssid(essid.c_str())
                   ? (SetField(h->ESSID, essid), 0)
                   : 1;
  int32_t v = 0;
  // The value is read signed and cast back, the inverse of how Writer writes it.
  h->noSerialNo = ReadNumber(p, "serialNo", &v) == Got::kOk ? (h->serialNo = uint32_t(v), 0) : 1;
  return true;
}

void ReadSecurity(xmlNode* p, SRaptSecurityInfo* s) {
  int32_t v = 0;
  // Authority must lie in 0..6 and encrypt in 1..3; outside these ranges the flag is set and the
  // field stays zero.
  s->noAuthority = ReadNumber(p, "authority", &v) == Got::kOk && v >= 0 && v <= 6
                       ? (s->authority = uint32_t(v), 0)
                       : 1;
  s->noEncrypt = ReadNumber(p, "encrypt", &v) == Got::kOk && v >= 1 && v <= 3
                     ? (s->encrypt = uint32_t(v), 0)
                     : 1;
}

// A number in [lo, hi] into a 16-bit field; the value read is kept even when
// it is out of range (the item is then absent). Returns the absent flag.
uint8_t ReadRanged(xmlNode* p, const char* name, int32_t lo, int32_t hi, uint16_t* field) {
  int32_t v = 0;
  if (ReadNumber(p, name, &v) != Got::kOk) return 1;
  *field = uint16_t(v);
  return v >= lo && v <= hi ? 0 : 1;
}

void ReadAdvance(xmlNode* p, SRaptAdvanceInfo* a) {
  // Ports must lie in 49152..65535, the retry count in 0..9 and the retry interval in 1..10.
  a->noDataTransPort = ReadRanged(p, "dataTransPort", 49152, 65535, &a->dataTransPort);
  a->noBroadcastPort = ReadRanged(p, "broadcastPort", 49152, 65535, &a->broadcastPort);
  a->noSystemPort = ReadRanged(p, "systemPort", 49152, 65535, &a->systemPort);
  a->noFileTransPort = ReadRanged(p, "fileTransPort", 49152, 65535, &a->fileTransPort);
  a->noRetryCount = ReadRanged(p, "retryCount", 0, 9, &a->retryCount);
  a->noRetryInterval = ReadRanged(p, "retryInterval", 1, 10, &a->retryInterval);
  // ReadAddress stores a value only on success, so a missing or bad DNS address leaves its field
  // zero.
  a->noDnsIP = ReadAddress(p, "dnsIP", &a->dnsIP) == Got::kOk ? 0 : 1;
  a->noDnsIPSecondary = ReadAddress(p, "dnsIPSecondary", &a->dnsIPSecondary) == Got::kOk ? 0 : 1;
}

// Only the flags change, and the values read stay; TMModel and MACAddress have no flag.
void MarkSettingsAbsent(CRaptInfo* r) {
  SRaptHostInfo& h = r->GetHostInfo();
  h.noHostIP = h.noHostSubnet = h.noHostGateway = h.noESSID = h.noSerialNo = 1;
  SRaptSecurityInfo& s = r->GetSecurityInfo();
  s.noAuthority = s.noEncrypt = 1;
  SRaptAdvanceInfo& a = r->GetAdvanceInfo();
  a.noDataTransPort = a.noBroadcastPort = a.noSystemPort = a.noFileTransPort = 1;
  a.noRetryCount = a.noRetryInterval = a.noDnsIP = 1;
  a.noDnsIPSecondary = 1;
}

// A record from one child of the root; false when a required item fails.
bool ReadRecord(xmlNode* p, CRaptInfo* r) {
  // Zeroing first means any value that is not read, or not accepted, stays 0.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->GetBaseInfo().newApp.SetInvalid();
  r->GetBaseInfo().curApp.SetInvalid();
  // The base part is read before the host part; security and advanced items cannot make a record
  // fail.
  if (!ReadBase(p, &r->GetBaseInfo()) || !ReadHost(p, &r->GetHostInfo())) return false;
  ReadSecurity(p, &r->GetSecurityInfo());
  ReadAdvance(p, &r->GetAdvanceInfo());
  // For these models every flag is set, whatever the file held.
  if (ModelWithoutSettings(r->GetHostInfo().TMModel)) MarkSettingsAbsent(r);
  return true;
}

}  // namespace

bool IsValidSubnetMask(uint32_t mask) {
  // The mask holds the first dotted number in its low byte, as ParseAddress stores it; swapping
  // the bytes puts that number at the top, where a mask's ones begin.
  uint32_t v =
      (mask & 0xFF) << 24 | ((mask >> 8) & 0xFF) << 16 | ((mask >> 16) & 0xFF) << 8 | (mask >> 24);
  // An all-ones mask is refused, while the all-zero mask passes: its complement is all ones, and
  // adding one wraps to 0.
  if (v == 0xFFFFFFFFu) return false;
  uint32_t zeros = ~v;  // must be a run of ones at the bottom
  return (zeros & (zeros + 1)) == 0;
}

bool IsValidEssid(const char* essid) {
  if (essid == nullptr) return false;
  std::size_t n = std::strlen(essid);
  // At most 32 bytes, each from 0x24 to 0x7E: control bytes, space and bytes above 0x7E are
  // refused, and an empty ESSID passes.
  if (n > 32) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(essid[i]);
    if (c < 0x24 || c > 0x7E) return false;
  }
  return true;
}

int CreateTermManageFile(const std::string& path, const CRaptInfo* records, int count) {
  // The document starts from a literal that declares Shift_JIS and holds an empty root; SaveFile
  // writes in the same encoding.
  qk::xml::DocPtr doc =
      qk::xml::ReadMemory("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><TerminalManagement/>");
  if (!doc) return kTermFileOutOfMemory;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return kTermFileFailed;
  Writer w(root);
  // Records are written until the first failure; a count of 0 or less gives a file with an empty
  // root.
  for (int i = 0; i < count && w.ok(); ++i) w.Record(records[i]);
  w.End();
  // Nothing is saved when any record failed, and every failure other than text conversion is
  // reported as out of memory.
  if (!w.ok()) return w.bad_text() ? kTermFileBadText : kTermFileOutOfMemory;
  return qk::xml::SaveFile(doc.get(), path, "Shift_JIS") ? 0 : kTermFileFailed;
}

int CreateTermManageFile(const char* path, const mylist<CRaptInfo>& list) {
  if (path == nullptr) return kTermFileFailed;
  return CreateTermManageFile(std::string(path), list.data, list.count);
}

int ReadTermManageFile(const std::string& path, std::vector<CRaptInfo>* list, int* skipped) {
  if (skipped) *skipped = 0;
  qk::xml::DocPtr doc = qk::xml::ReadFile(path);
  if (!doc) return kTermFileFailed;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return kTermFileFailed;
  // Every element child is read as a record, whatever its name; list is appended to, not cleared.
  for (xmlNode* child = root->children; child; child = child->next) {
    // Only elements are records; white space, comments and processing
    // instructions between them are not.
    if (child->type != XML_ELEMENT_NODE) continue;
    CRaptInfo record;
    // A record whose required items fail is counted in skipped, and the records after it are still
    // read.
    if (!ReadRecord(child, &record)) {
      if (skipped) ++*skipped;
      continue;
    }
    try {
      list->push_back(record);
    } catch (const std::bad_alloc&) {
      // Records added before the allocation failure stay in list.
      return kTermFileOutOfMemory;
    }
  }
  return 0;
}

int ReadTermManageFile(const char* path, mylist<CRaptInfo>* list, int* skipped) {
  if (skipped) *skipped = 0;
  if (path == nullptr || list == nullptr) return kTermFileFailed;
  // Records are gathered in a vector first and then added one by one with mylist::Add; records
  // already added stay in list when Add fails.
  std::vector<CRaptInfo> records;
  int r = ReadTermManageFile(std::string(path), &records, skipped);
  for (const CRaptInfo& rec : records)
    if (list->Add(rec) < 0) return kTermFileOutOfMemory;
  // The inner result is returned after its records are added, so an out-of-memory result from the
  // vector still hands over what was read.
  return r;
}
