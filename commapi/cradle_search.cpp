/*
 * Lists units to connect to from up to four sources, chosen by flag bits: serial ttys, USB cradle
 * ttys, lines of an address file, and answers to a UDP broadcast. Search collects entries from the
 * chosen sources without holding mu_, then swaps the list in under the lock and rewinds the
 * cursor. GetNext then hands out one entry per call. Both serial and USB results come from
 * PresentPorts, split by whether the probe reports a cradle. Every entry carries kAnyTerminalId as
 * its id.
 */
#include "commapi/cradle_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "platform/paths.h"
#include "platform/tick.h"

namespace qk::api {
namespace {

// The zeroed struct and a copy of size minus one keep ipaddr terminated. A longer address is cut
// off.
QKCOMM_HTInfo Unit(uint16_t kind, uint16_t port, const std::string& address = "") {
  QKCOMM_HTInfo u{};
  u.id = kAnyTerminalId;
  u.kind = kind;
  u.port = port;
  std::strncpy(u.ipaddr, address.c_str(), sizeof u.ipaddr - 1);
  return u;
}

// A missing file gives an empty string.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

// stat follows symbolic links, so a link to a character device counts.
bool IsCharDevice(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// With no map in the options, an empty ComPortMap is used.
ComPortMap DefaultMap(const CradleSearchOptions& o) {
  if (o.com_map) return *o.com_map;
  return ComPortMap();
}

}  // namespace

CradleSearch::CradleSearch() : CradleSearch(CradleSearchOptions{}) {}

CradleSearch::CradleSearch(CradleSearchOptions options)
    : opt_(std::move(options)),
      map_(DefaultMap(opt_)),
      probe_(opt_.usb_config ? *opt_.usb_config : UsbCradleConfig::Load(), opt_.sysfs_root) {}

CradleSearch::~CradleSearch() = default;

int CradleSearch::Search(uint32_t flags) {
  // Built outside the lock (a broadcast takes seconds), then swapped in.
  std::vector<QKCOMM_HTInfo> found;
  // Entries are appended in a fixed order: serial, USB, address file, then broadcast.
  auto add = [&found](std::vector<QKCOMM_HTInfo> v) { found.insert(found.end(), v.begin(), v.end()); };
  if (flags & kCradleSerial) add(SearchSerialPorts());
  if (flags & kCradleUsb) add(SearchUsbPorts());
  if (flags & kCradleAddressFile) add(ReadAddressFile());
  if (flags & kCradleBroadcast) add(BroadcastLanUnits());
  // The lock is held only for the swap, so GetNext is not blocked during a broadcast that takes
  // seconds.
  std::lock_guard<std::mutex> lock(mu_);
  list_ = std::move(found);
  cursor_ = 0;
  // With flags of 0, the list is cleared and the count is 0.
  return static_cast<int>(list_.size());
}

int CradleSearch::GetNext(QKCOMM_HTInfo* out) {
  // A null out returns 0 and leaves the cursor where it is.
  if (!out) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // Past the end, every call returns 0 until the next Search rewinds the cursor.
  if (cursor_ >= list_.size()) return 0;
  *out = list_[cursor_++];
  return 1;
}

std::vector<CradleSearch::Port> CradleSearch::PresentPorts() const {
  // The std::map keeps ports in ascending COM order, and that order carries into the result.
  std::map<int, bool> ports;  // COM number -> cradle
  // ttys backed by a device in sysfs; ttyS ports without hardware say type 0.
  for (const UsbTtyInfo& t : probe_.List()) {
    // A ttyS entry whose sysfs type reads "0" is skipped.
    if (t.name.rfind("ttyS", 0) == 0 &&
        ReadFirstLine(opt_.sysfs_root + "/class/tty/" + t.name + "/type") == "0")
      continue;
    auto n = map_.ComNumber(opt_.dev_root + "/" + t.name, true);
    // The first tty found for a COM number decides whether that port counts as a cradle.
    if (n && !ports.count(*n)) ports[*n] = probe_.IsCradle(t.name);
  }
  // Ports mapped by hand (QK_COM_MAP, the map file) that exist as devices.
  for (int n = 1; n <= ComPortMap::kMaxCom; ++n) {
    // Numbers already found through sysfs are not probed again.
    if (ports.count(n)) continue;
    auto path = map_.DevicePath(n);
    // Skipped are unmapped numbers, paths that are not character devices, and the plain ttyS(n-1)
    // path. For example, COM3 mapped to ttyS2 is left out here, having already been seen or
    // skipped through sysfs.
    if (!path || *path == opt_.dev_root + "/ttyS" + std::to_string(n - 1) || !IsCharDevice(*path)) continue;
    ports[n] = probe_.IsCradle(UsbCradleProbe::TtyName(*path));
  }
  std::vector<Port> out;
  for (auto [n, cradle] : ports) out.push_back({n, cradle});
  return out;
}

std::vector<QKCOMM_HTInfo> CradleSearch::SearchSerialPorts() const {
  std::vector<QKCOMM_HTInfo> out;
  // Only ports that are not cradles are kept. With both the serial and USB flags set, PresentPorts
  // runs twice.
  for (const Port& p : PresentPorts())
    if (!p.cradle) out.push_back(Unit(QKPORT_COM, static_cast<uint16_t>(p.com)));
  return out;
}

std::vector<QKCOMM_HTInfo> CradleSearch::SearchUsbPorts() const {
  std::vector<QKCOMM_HTInfo> out;
  for (const Port& p : PresentPorts())
    if (p.cradle) out.push_back(Unit(QKPORT_USB, static_cast<uint16_t>(p.com)));
  return out;
}

bool CradleSearch::ParseAddressLine(const std::string& line, QKCOMM_HTInfo* out) {
  // A line must start with a digit. Blank lines and any other leading character are ignored.
  if (line.empty() || line[0] < '0' || line[0] > '9') return false;
  std::size_t colon = line.find(':');
  std::string address;
  uint16_t port = 0;
  if (colon != std::string::npos) {
    address = line.substr(0, colon);
    uint32_t v = 0;
    for (std::size_t i = colon + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(line[i] - '0'), 0xFFFFFFu);
    port = static_cast<uint16_t>(v);
  } else {
    // A line without a port: the whole line, less its line end.
    std::size_t end = line.find_first_of("\r\n");
    address = line.substr(0, end);
  }
  if (address.size() > 15) address.resize(15);
  *out = Unit(QKPORT_LAN, port, address);
  return true;
}

std::vector<QKCOMM_HTInfo> CradleSearch::ReadAddressFile() const {
  std::vector<QKCOMM_HTInfo> out;
  std::string folder = opt_.address_file_folder.empty() ? paths::DataFolder() : opt_.address_file_folder;
  // A missing file gives an empty list.
  FILE* f = std::fopen(paths::Join(folder, kAddressFileName).c_str(), "rb");
  if (!f) return out;
  char buf[256];  // lines of at most 255 characters
  // fgets takes at most 255 characters, so a longer line arrives in pieces, and each piece is
  // parsed as its own line.
  while (std::fgets(buf, sizeof buf, f)) {
    QKCOMM_HTInfo u;
    // strnlen keeps the length within the buffer.
    if (ParseAddressLine(std::string(buf, strnlen(buf, sizeof buf)), &u)) out.push_back(u);
  }
  std::fclose(f);
  return out;
}

// The fixed datagram sent once for each broadcast search.
std::array<uint8_t, 6> CradleSearch::BroadcastRequest() { return {0x08, 0x01, 0x00, 0x02, 0x01, 0x00}; }

bool CradleSearch::ParseBroadcastAnswer(const uint8_t* d, std::size_t n, QKCOMM_HTInfo* out) {
  // Answers of 32 bytes or fewer, or whose bytes 0, 1 and 4 differ from the expected values, are
  // rejected.
  if (n <= 32 || d[0] != 0x08 || d[1] != 0x02 || d[4] != 0x01) return false;
  char address[16];
  std::snprintf(address, sizeof address, "%u.%u.%u.%u", d[9], d[10], d[11], d[12]);
  *out = Unit(QKPORT_RF, static_cast<uint16_t>(d[27] << 8 | d[28]), address);
  return true;
}

std::vector<QKCOMM_HTInfo> CradleSearch::BroadcastLanUnits() const {
  std::vector<QKCOMM_HTInfo> out;
  // Non-blocking, so recv after poll never stalls past the deadline.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return out;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(opt_.bind_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(opt_.broadcast_port);
  auto request = BroadcastRequest();
  if (::inet_pton(AF_INET, opt_.bind_address.c_str(), &at.sin_addr) != 1 ||
      ::inet_pton(AF_INET, opt_.broadcast_address.c_str(), &to.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    // Any failure to parse an address, bind or send the whole request closes the socket and
    // returns an empty list.
    return out;
  }
  // Answers are taken until the time limit, however many arrive; a unit
  // answering twice is listed once.
  std::set<std::pair<std::string, uint16_t>> seen;
  // One deadline covers the whole wait, however many answers come in.
  const uint64_t end = MonotonicMs() + opt_.broadcast_ms;
  uint8_t buf[2048];
  for (;;) {
    uint64_t now = MonotonicMs();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    // poll waits only for the time left. A timeout or an interrupted poll loops back to recheck
    // the clock.
    if (::poll(&p, 1, static_cast<int>(end - now)) <= 0) continue;
    // A receive error or an empty datagram is skipped.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    QKCOMM_HTInfo u;
    // Entries are deduplicated by address and port, so a unit that answers twice is listed once.
    if (n > 0 && ParseBroadcastAnswer(buf, static_cast<std::size_t>(n), &u) &&
        seen.insert({GetText(u.ipaddr), u.port}).second)
      out.push_back(u);
  }
  ::close(fd);
  return out;
}

}  // namespace qk::api
