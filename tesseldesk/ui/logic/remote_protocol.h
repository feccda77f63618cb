#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// The two TCP text services of TesselDesk, as bytes: the remote-control
// protocol (requests and replies are single-byte ASCII texts ending in one
// TAB, with no length prefix and no line end). The log-echo stream carries
// one line per communication-log record (CTesselDeskView::LogEchoLine).
namespace tesseldesk::ui {

// Clients connected at once, over all listeners of a kind (log echo,
// remote control).
inline constexpr int g_nMaxEchoLogClients = 5;
inline constexpr int g_nMaxRemoteCtrlClients = 2;

// Requests, in the order the parser tries them.
inline constexpr std::string_view kHelloRequest = "Hello This is Client\t";
inline constexpr std::string_view kExecuteRequest = "Please Execute\t";
inline constexpr std::string_view kAreYouOkRequest = "Are you OK\t";

// Replies.
inline constexpr std::string_view kHelloReply = "Hello This is Host OK\t";
inline constexpr std::string_view kBusyReply = "I am Busy Now\t";
inline constexpr std::string_view kWaitReply = "Wait a moment. OK\t";
inline constexpr std::string_view kOkReply = "OK\t";
inline constexpr std::string_view kCompleteReply = "Complete OK\t";
inline constexpr std::string_view kIncompleteReply = "Incomplete OK\t";

// Sent to a connection beyond its kind's limit before it is closed (38
// bytes, no TAB, no line end; the spelling is the protocol's).
inline constexpr std::string_view kRefusalText = "Disconnected by Host Becasue Max Users";

// Most bytes one receive takes from a remote-control connection.
inline constexpr std::size_t kRemoteReadChunk = 32;

// Finds the known requests in the bytes of one remote-control connection.
// Bytes may arrive in any pieces; a partial match survives between them.
//  - Bytes that cannot start a request are dropped.
//  - Inside a request one CR, LF or NUL is skipped; the byte after it is
//    matched as it stands (so CR LF inside a request breaks it).
//  - A byte that breaks a partial match abandons it and is examined again
//    as the possible start of a new request.
// Feed with what each receive returned (at most kRemoteReadChunk bytes,
// as the connection reads): a skipped byte that ends one piece lets the
// first byte of the next piece be skipped too.
class RemoteRequestParser {
 public:
  RemoteRequestParser();

  // Appends `bytes` and returns the requests completed by them, in order.
  std::vector<std::string> Feed(std::string_view bytes);

  // The request text matched so far, and the bytes not yet examined.
  const std::string& Partial() const { return request_; }
  std::size_t Pending() const { return queue_.size(); }

 private:
  std::vector<std::string> known_;
  std::vector<std::string> candidates_;  // unmatched rests of known requests
  std::string request_;
  std::deque<char> queue_;
};

// What a request is answered with.
struct RemoteReply {
  std::string_view text;  // empty: nothing is sent
  bool start_run = false;  // "Please Execute": start the run after replying
};
// `can_execute`: the view could start a run now (idle on the launcher or log
// page). An unknown request gets no reply.
RemoteReply RemoteReplyFor(std::string_view request, bool can_execute);

// "Complete OK\t" or "Incomplete OK\t".
std::string_view RemoteResultText(bool complete);

}  // namespace tesseldesk::ui
