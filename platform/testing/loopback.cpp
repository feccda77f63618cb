#include "platform/testing/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace qk::testing {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

uint16_t FreeLoopbackPort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = LoopbackAddress(0);
  uint16_t port = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? LocalPort(fd) : 0;
  ::close(fd);
  return port;
}

ReservedLoopbackPort::ReservedLoopbackPort(int type) {
  fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // SO_REUSEADDR only after the bind: a UDP bind to port 0 with it set may
  // be handed a port that another socket with it set holds (another
  // reservation), and then both would "hold" one port.
  int one = 1;
  sockaddr_in a = LoopbackAddress(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
    port_ = LocalPort(fd_);
  }
  if (port_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ReservedLoopbackPort::~ReservedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

ReservedLoopbackPort::ReservedLoopbackPort(ReservedLoopbackPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

ReservedLoopbackPort& ReservedLoopbackPort::operator=(ReservedLoopbackPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

namespace {

// The inodes of the UDP sockets bound to `port`, from the kernel's socket
// diagnostics: the dump walks the port's hash slot once, under its lock, so
// a socket that stays bound is always in it. False when the kernel gives no
// UDP diagnostics.
bool UdpInodesFromDiag(uint16_t port, std::set<std::string>* inodes) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  bool ok = true;
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = IPPROTO_UDP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = htons(port);  // the dump leaves out every other port
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof ask)) {
      ok = false;
      break;
    }
    for (bool done = false; ok && !done;) {
      alignas(nlmsghdr) char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      int left = int(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          ok = false;
          break;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(socket->id.idiag_sport) == port && socket->idiag_inode != 0)
          inodes->insert(std::to_string(socket->idiag_inode));
      }
    }
  }
  ::close(fd);
  return ok;
}

// The same from /proc/net/udp and udp6, read in pieces: a socket made or
// closed elsewhere between two pieces may hide another one from the read.
// A line: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
// retrnsmt uid timeout inode ...", the address as hex "ADDR:PORT".
void UdpInodesFromProc(uint16_t port, std::set<std::string>* inodes) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || inode.empty() || inode == "0") continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes->insert(inode);
    }
  }
}

}  // namespace

PortHolder HolderOfUdpPort(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;
  if (!UdpInodesFromDiag(port, &inodes)) UdpInodesFromProc(port, &inodes);
  if (inodes.empty()) return PortHolder::kNobody;
  const std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd";
  bool found = false;
  if (DIR* d = ::opendir(fd_folder.c_str())) {
    while (dirent* e = found ? nullptr : ::readdir(d)) {
      char target[64];
      const ssize_t n = ::readlink((fd_folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, std::size_t(n));
      // "socket:[inode]"
      if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) found = true;
    }
    ::closedir(d);
  }
  return found ? PortHolder::kProcess : PortHolder::kOther;
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a = LoopbackAddress(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0) {
    port_ = LocalPort(fd_);
  }
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::Accept(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qk::testing
