#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "addrkeeper/ni_datagram.h"

// The client side of the Name-IP query port, shared by the communication
// library and the transfer program: one request, a bounded number of sends,
// the first matching answer. Each call uses a socket of its own, so calls on
// different threads are independent.
namespace addrkeeper {

enum class NameIpQueryStatus { kOk, kInvalidArgument, kFailed };

// Asks the service at `server`:`port`:
//  - `*name` empty and `*address` not 0.0.0.0: the name of the address (20);
//  - `*name` 1..63 bytes and `*address` 0.0.0.0: the address of the name (30);
//  - anything else: kInvalidArgument, nothing sent.
// Sends the request up to max(tries, 1) times and waits (poll) up to
// `timeout_ms` after each send. An answer counts only when it comes from the
// server's address and port, starts with the signature, carries the request's
// command, holds at least 20 + n bytes (n at its offset 16) and, for 20,
// carries the request's address, for 30, the request's name over its n bytes;
// anything else is ignored and the wait goes on. On a match the answer's name,
// when its length is not 0 (at most 63 bytes, cut at a zero byte), replaces
// `*name`, and its address replaces `*address`: kOk. No socket, a failed
// send or no match: kFailed, and both stay as they were. Names are CP932.
// Blocks for up to max(tries, 1) x timeout_ms.
NameIpQueryStatus NameIpQuery(const IPv4& server, uint16_t port, int tries, int timeout_ms,
                              IPv4* address, std::string* name);

// "%d.%d.%d.%d".
std::string FormatIPv4(const IPv4& address);

// The sockets layer's address conversion (short forms such as "10.1", octal
// and hex parts); text that does not convert gives 255.255.255.255.
IPv4 ParseIPv4Text(std::string_view text);

}  // namespace addrkeeper
