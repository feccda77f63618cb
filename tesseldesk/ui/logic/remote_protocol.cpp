/*
 * Cuts the byte stream of a remote-control connection into the known request texts and maps each
 * request to its reply. RemoteRequestParser keeps the unexamined bytes in queue_, the text matched
 * so far in request_ and the unmatched tails of the still possible requests in candidates_. All
 * three survive between Feed calls, so one request may span several receives.
 */
#include "tesseldesk/ui/logic/remote_protocol.h"

#include <algorithm>

namespace tesseldesk::ui {
namespace {

bool IsSkippedByte(char b) { return b == '\r' || b == '\n' || b == '\0'; }

}  // namespace

RemoteRequestParser::RemoteRequestParser()
    : known_{std::string(kHelloRequest), std::string(kExecuteRequest), std::string(kAreYouOkRequest)} {}

std::vector<std::string> RemoteRequestParser::Feed(std::string_view bytes) {
  std::vector<std::string> done;
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  while (!queue_.empty()) {
    // Candidates are seeded from the queue's first byte. A byte that no request starts with, such
    // as a stray 'x' or a leading CR, is dropped.
    if (candidates_.empty()) {
      for (const std::string& k : known_)
        if (k.front() == queue_.front()) candidates_.push_back(k);
      if (candidates_.empty()) {
        queue_.pop_front();
        continue;
      }
    }
    std::size_t pos = 0;
    while (pos < queue_.size()) {
      if (IsSkippedByte(queue_[pos])) {
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pos));
        if (pos >= queue_.size()) break;
        // The byte after a skipped one is matched as it stands.
      }
      const char b = queue_[pos];
      candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                       [b](const std::string& c) { return c.front() != b; }),
                        candidates_.end());
      // For example, after "Hel" an 'A' fits no candidate, so the partial is abandoned and the 'A'
      // then seeds the "Are you OK" request. After a completed request candidates_ is empty, so
      // the next byte always lands here.
      if (candidates_.empty()) {
        request_.clear();
        break;  // this byte stays and may start a new request
      }
      request_ += b;
      bool complete = false;
      for (std::string& c : candidates_) {
        c.erase(0, 1);
        complete = complete || c.empty();
      }
      if (complete) {
        done.push_back(request_);
        request_.clear();
        candidates_.clear();
      }
      ++pos;
    }
    // Only the bytes consumed are removed; a byte that broke a match stays at the front.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return done;
}

RemoteReply RemoteReplyFor(std::string_view request, bool can_execute) {
  if (request == kHelloRequest) return {can_execute ? kHelloReply : kBusyReply, false};
  // start_run is set only when an execute request is accepted.
  if (request == kExecuteRequest) return {can_execute ? kWaitReply : kBusyReply, can_execute};
  if (request == kAreYouOkRequest) return {kOkReply, false};
  return {};
}

std::string_view RemoteResultText(bool complete) { return complete ? kCompleteReply : kIncompleteReply; }

}  // namespace tesseldesk::ui
