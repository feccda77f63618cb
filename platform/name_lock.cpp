/*
 * Holds a name by binding a datagram socket to an abstract Unix address built from it; a second
 * bind of the same address fails with EADDRINUSE, which is how TryAcquire and IsHeld tell that the
 * name is taken. AddressFor builds the address from the parsed name, the user id for non-Global
 * names and the IPC prefix, and FitAbstract keeps it within sun_path. The lock lasts exactly as
 * long as the fd kept in fd_.
 */
#include "platform/name_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qk {
namespace {

// Abstract names are limited by sun_path; a longer name keeps its head and a
// hash of the whole, so distinct names stay distinct.
std::string FitAbstract(std::string s) {
  // One byte of sun_path goes to the leading NUL that marks an abstract address.
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (s.size() <= kMax) return s;
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  char tail[24];
  std::snprintf(tail, sizeof tail, "#%016llx", static_cast<unsigned long long>(h));
  // The tail is "#" plus 16 hex digits, 17 characters, so the head keeps kMax - 17 characters of
  // the name.
  s.resize(kMax - std::strlen(tail));
  return s + tail;
}

bool BindAbstract(int fd, const std::string& address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path[0] stays zero from value-initialisation, which puts the name in the abstract
  // namespace; len counts only the used bytes, since every byte up to len is part of an abstract
  // name.
  std::memcpy(sa.sun_path + 1, address.data(), address.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
}

}  // namespace

std::string IpcPrefix() {
  const char* p = std::getenv("QK_IPC_PREFIX");
  return p ? std::string(p) : std::string();
}

IpcName ParseIpcName(std::string_view name) {
  IpcName r;
  if (name.substr(0, 7) == "Global\\") {
    r.global = true;
    name.remove_prefix(7);
  } else if (name.substr(0, 6) == "Local\\") {
    name.remove_prefix(6);
  }
  r.name = std::string(name);
  return r;
}

std::string NameLock::AddressFor(std::string_view name) {
  IpcName n = ParseIpcName(name);
  std::string a = "qklock.";
  // Global names carry no uid, so every user contends for the same address.
  if (!n.global) a += std::to_string(::geteuid()) + ".";
  a += IpcPrefix();
  a += n.name;
  return FitAbstract(std::move(a));
}

NameLock::~NameLock() { Release(); }

NameLock::NameLock(NameLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NameLock& NameLock::operator=(NameLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool NameLock::TryAcquire(std::string_view name) {
  // Releasing first keeps a re-acquire of the same name by this object from failing on its own
  // binding.
  Release();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (!BindAbstract(fd, AddressFor(name))) {
    // close may overwrite errno, and callers rely on seeing EADDRINUSE.
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  fd_ = fd;
  return true;
}

void NameLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool NameLock::IsHeld(std::string_view name) {
  NameLock probe;
  // When the probe wins, its destructor gives the name back at once.
  if (probe.TryAcquire(name)) return false;
  return errno == EADDRINUSE;
}

}  // namespace qk
