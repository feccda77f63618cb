#pragma once
#include <cstdint>

#include "platform/thread_queue.h"

// The window and thread messages of the transfer engine: between a transfer
// page, its session threads and the main view (platform/thread_queue.h,
// platform/message_window.h carry them).
namespace tesseldesk {

using qk::WM_USER;

// Overall communication state of a transfer page, posted to the main view:
// wParam = one of the kCommState* codes, lParam 0.
inline constexpr uint32_t WM_COMM_STATE = WM_USER + 1000;
inline constexpr uint64_t kCommStateIdle = 0;
inline constexpr uint64_t kCommStateStarting = 1;
inline constexpr uint64_t kCommStateEnding = 2;
inline constexpr uint64_t kCommStateListening = 0x41;
inline constexpr uint64_t kCommStateConnected = 0x101;

// Page -> session thread (thread messages, wParam and lParam 0); each is
// answered to the page window by the matching _END message (wParam = the
// session, lParam = its last result).
inline constexpr uint32_t WM_FT_CONNECT = WM_USER + 1001;
inline constexpr uint32_t WM_FT_CONNECT_END = WM_USER + 1002;
inline constexpr uint32_t WM_FT_DISCONNECT = WM_USER + 1003;
inline constexpr uint32_t WM_FT_DISCONNECT_END = WM_USER + 1004;
inline constexpr uint32_t WM_FT_EXECUTE = WM_USER + 1005;
inline constexpr uint32_t WM_FT_EXECUTE_END = WM_USER + 1006;
inline constexpr uint32_t WM_FT_LISTEN = WM_USER + 1007;
inline constexpr uint32_t WM_FT_LISTEN_END = WM_USER + 1008;
inline constexpr uint32_t WM_FT_CLOSE = WM_USER + 1009;
inline constexpr uint32_t WM_FT_CLOSE_END = WM_USER + 1010;
inline constexpr uint32_t WM_FT_QUIT = WM_USER + 1011;
inline constexpr uint32_t WM_FT_QUIT_END = WM_USER + 1012;

// Posted by the transfer page base to its own window for the derived pages.
inline constexpr uint32_t WM_FT_TERM_DISCONNECTED = WM_USER + 1013;
inline constexpr uint32_t WM_FT_LISTEN_DISCONNECTED = WM_USER + 1050;
// A storing message for the page's error window; the text itself travels by
// value through the page's ErrTextReceiver (recv_store.h).
inline constexpr uint32_t WM_FT_ERRTEXT = WM_USER + 1014;

// A communication-log record for the log page or the view; the record itself
// travels by value through a CommLogReceiver (comm_log.h).
inline constexpr uint32_t WM_COMMLOG_ENTRY = WM_USER + 1201;

// First notify message of a listening page's targets: 0x914 plus the
// target's position in the page's list.
inline constexpr uint32_t kListenNotifyBase = 0x914;

}  // namespace tesseldesk
