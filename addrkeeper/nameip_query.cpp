/*
 * Client side of the Name-IP exchange. NameIpQuery picks the command from whichever of name and
 * address is set, builds one datagram with BuildNIDatagram and sends it from a fresh UDP socket
 * for each call. After each send it reads replies until a deadline: Matches drops datagrams that
 * are not the answer, and TakeAnswer copies a matching one into the caller's values. The
 * dotted-text helpers for formatting and parsing addresses sit beside it.
 */
#include "addrkeeper/nameip_query.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "addrkeeper/udp_socket.h"

namespace addrkeeper {
namespace {

struct Request {
  uint16_t command;
  IPv4 address;
  std::string name;
};

// The answer to `req`, or false when the datagram is not one.
bool Matches(const Request& req, const uint8_t* d, std::size_t size) {
  if (size < kNIHeaderSize || !CheckSignature(d, size)) return false;
  // The command sits at offsets 8 and 9, big-endian.
  if ((uint16_t(d[8] << 8) | d[9]) != req.command) return false;
  // Widened to 64 bits so a huge length field cannot wrap the sum; the declared name must fit
  // inside the received bytes.
  if (kNIHeaderSize + uint64_t(GetU32BE(d + 16)) > size) return false;
  // For command 20 the answer must carry the asked address at offset 12.
  if (req.command == NICMD_NAME_OF_IP) return std::memcmp(d + 12, req.address.data(), 4) == 0;
  // For 30 the bytes at offset 20 must begin with the asked name; the answer's own length field is
  // not compared with the name's length.
  return kNIHeaderSize + req.name.size() <= size &&
         std::memcmp(d + kNIHeaderSize, req.name.data(), req.name.size()) == 0;
}

void TakeAnswer(const uint8_t* d, IPv4* address, std::string* name) {
  // A zero length keeps the caller's name. Otherwise at most 63 bytes are taken, cut at the first
  // zero byte; Matches has already shown that the n bytes are present.
  if (uint32_t n = GetU32BE(d + 16); n != 0) {
    const char* p = reinterpret_cast<const char*>(d + kNIHeaderSize);
    std::size_t len = std::min<std::size_t>(n, kNIMaxNameLength);
    name->assign(p, strnlen(p, len));
  }
  std::memcpy(address->data(), d + 12, 4);
}

}  // namespace

std::string FormatIPv4(const IPv4& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return text;
}

IPv4 ParseIPv4Text(std::string_view text) {
  IPv4 out{255, 255, 255, 255};
  // Text with an embedded zero byte is refused, because inet_aton would stop reading at it.
  if (text.find('\0') != std::string_view::npos) return out;
  std::string s(text);
  in_addr a{};
  // inet_aton returns zero on failure; s_addr is in network order, so copying its bytes gives the
  // first octet first.
  if (::inet_aton(s.c_str(), &a) != 0) std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

NameIpQueryStatus NameIpQuery(const IPv4& server, uint16_t port, int tries, int timeout_ms,
                              IPv4* address, std::string* name) {
  if (!address || !name) return NameIpQueryStatus::kInvalidArgument;
  Request req{0, *address, *name};
  const bool has_address = req.address != IPv4{};
  if (req.name.empty() && has_address) {
    req.command = NICMD_NAME_OF_IP;
  } else if (!req.name.empty() && req.name.size() <= kNIMaxNameLength && !has_address) {
    req.command = NICMD_IP_OF_NAME;
  } else {
    return NameIpQueryStatus::kInvalidArgument;
  }
  const std::vector<uint8_t> datagram = BuildNIDatagram(req.command, req.address, req.name);
  const std::string server_text = FormatIPv4(server);

  CUDPSocket socket;
  // A service on this machine is reached over loopback; nothing else needs
  // to reach the socket then.
  if (!socket.CreateSocket(0, server[0] == 127 ? "127.0.0.1" : nullptr)) return NameIpQueryStatus::kFailed;
  using std::chrono::steady_clock;
  // A negative timeout counts as 0: one read after each send, then the next try.
  const std::chrono::milliseconds wait(std::max(timeout_ms, 0));
  // Every try sends the same datagram again; tries below 1 still send once.
  for (int attempt = 0; attempt < std::max(tries, 1); ++attempt) {
    if (!socket.SendTo(server_text.c_str(), port, datagram.data(), datagram.size()))
      return NameIpQueryStatus::kFailed;
    // A clock finer than milliseconds: a whole-millisecond tick would end
    // the wait up to a millisecond early.
    const steady_clock::time_point deadline = steady_clock::now() + wait;
    for (;;) {
      uint8_t buf[kNIMaxDatagram];
      char from[16];
      uint16_t from_port = 0;
      // As used here, -1 means an error, 0 means nothing is waiting, and a positive value is the
      // datagram's size.
      const int n = socket.ReceiveFrom(buf, sizeof buf, from, &from_port);
      if (n == -1) return NameIpQueryStatus::kFailed;
      // A reply from another host or port, or one for another request, is dropped, and the wait
      // goes on.
      if (n > 0 && from_port == port && server_text == from && Matches(req, buf, std::size_t(n))) {
        TakeAnswer(buf, address, name);
        return NameIpQueryStatus::kOk;
      }
      const steady_clock::time_point now = steady_clock::now();
      if (now >= deadline) break;
      // After a datagram (taken or ignored) the next one is read at once.
      if (n != 0) continue;
      // Rounded up so the poll does not wake just before the deadline, and capped at 60 s per
      // poll, after which the loop polls again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{socket.Handle(), POLLIN, 0};
      // A signal that interrupts poll only sends the loop back to reading.
      if (::poll(&p, 1, int(std::min<int64_t>(left, 60000))) < 0 && errno != EINTR)
        return NameIpQueryStatus::kFailed;
    }
  }
  return NameIpQueryStatus::kFailed;
}

}  // namespace addrkeeper
