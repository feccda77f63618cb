#pragma once
// Window messages between a caller's proxy and the hidden window of its host
// program, and the codes a host reports to the caller's notify window.
#include <cstdint>

#include "commcore/qkcomm_result.h"

// Sent with SendMessage to the host window (class "DmyWindow", titled with the
// channel name).
constexpr uint32_t WM_HOST_EXECUTE = 0x83A2;  // a request waits in queue A; answer 0
constexpr uint32_t WM_HOST_START = 0x83A3;    // start the worker once; answer 0x83A3
constexpr uint32_t WM_HOST_CANCEL = 0x83A4;   // client host: cancel the running request
constexpr uint32_t WM_HOST_REFUSE = 0x83A5;   // server host: lParam = new upload refusal mask
constexpr uint32_t WM_HOST_SOCKET = 0x83A6;   // server host: take over the socket sent along
                                              // (wParam its number in the sender, lParam the
                                              // sender's pid)

// wParam of the notify message (QKCOMM_Param::notify_message) a host posts,
// or for progress sends, to QKCOMM_Param::notify_window.
enum CommNotifyCode : uint32_t {
  COMMNOTIFY_LISTENING = 1,          // server host: listening started; lParam 0
  COMMNOTIFY_ACCEPTED = 2,           // server host: a terminal was accepted; lParam 0
  COMMNOTIFY_SERVE_ENDED = 3,        // server host: a connection or listen attempt ended; result
  COMMNOTIFY_CONNECT_DONE = 4,       // connect or discovery done; result
  COMMNOTIFY_DISCONNECT_DONE = 5,    // disconnect done; result
  COMMNOTIFY_PROGRESS = 6,           // sent: address of the QKCOMM_TransProgress slot
  COMMNOTIFY_REQUEST_DONE = 7,       // any other request done; result
  COMMNOTIFY_FINDFILE_DONE = 8,      // result when nonzero, else the number of records
  COMMNOTIFY_KEEPALIVE_DONE = 9,     // never delivered
  COMMNOTIFY_PROGRESS2 = 10,         // sent: address of the QKCOMM_TransProgress2 slot
};

// The answer with which the caller's window refuses the "done" (state 3)
// or "image stored" (state 6) record of a received file or drive image
// (codes 6 and 10): the caller's window could not take this file. The host
// then answers the terminal QKCOMM_INCOMPLETE instead of OK, reports the
// file as failed (state 4), and the terminal keeps it and sends it again
// later. Any other answer takes the file; no default window procedure
// answers this value. The 64-bit answer is QKCOMM_REFUSED sign-extended.
constexpr int64_t kProgressRefused = QKCOMM_REFUSED;
