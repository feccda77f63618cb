#pragma once
// Exported socket functions with which the communication API accepts
// connections in the caller's process (port kind 11) and hands each accepted
// socket to a server host.
//
// A returned socket is never 0, 1, 2 or 1223: those numbers are results, so
// a socket that would get one of them is moved to another descriptor first.
#include <cstdint>

#include "platform/export.h"

// Results of CreateListenSocket.
constexpr int kListenSocketNotCreated = 2;
constexpr int kListenSocketBindFailed = -1;
// Results of AcceptSocket.
constexpr int kAcceptNone = 0;
constexpr int kAcceptCancelled = 1223;
constexpr int kAcceptWaitFailed = -1;
constexpr int kAcceptFailed = -2;

// A TCP socket listening with the largest backlog on every interface at
// `port` (the address text is not used): the socket, 2 when no socket could
// be created, -1 when bind or listen failed (the socket is closed).
QK_EXTERN_C int CreateListenSocket(const char* address, int port);

// Waits at most 100 ms for a connection on `listen_socket`: the accepted
// socket, with the peer's IPv4 address and port in network byte order
// stored where given; 0 when none came, 1223 when none came and SetLanCancel
// was called; -1 when the wait failed; -2 when accept failed. `port` is not
// used.
QK_EXTERN_C int AcceptSocket(int listen_socket, int port, uint32_t* peer_address, uint16_t* peer_port);

// Shut the listening socket down in both directions and close it: the
// result of close (0, or -1).
QK_EXTERN_C int CloseListenSocket(int socket);
// Closes this process's descriptor of an accepted socket: the result of
// close (0, or -1). It does not shut the connection down, because the socket
// may have been passed to a server host, which now holds the connection.
QK_EXTERN_C int CloseAcceptSocket(int socket);

// Sets the socket driver's cancel flag: accept loops end with 1223.
QK_EXTERN_C void SetLanCancel(void);
