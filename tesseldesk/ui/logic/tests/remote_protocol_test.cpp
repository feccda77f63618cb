/*
 * Tests the two halves of the remote protocol. RemoteRequestParser scans received bytes, across
 * any number of Feed calls, for the three TAB-ended request texts, tolerating some stray control
 * bytes. RemoteReplyFor and RemoteResultText choose the text sent back. The parser cases compare
 * the requests found and the bytes left pending. The reply cases fix the exact texts and their
 * lengths on the wire.
 */
#include "tesseldesk/ui/logic/remote_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesseldesk::ui {
namespace {

using Pieces = std::vector<std::string>;
using Requests = std::vector<std::string>;

// The request constants are copied into std::string so the tables below can join them with other
// pieces by +.
const std::string kHello(kHelloRequest), kExec(kExecuteRequest), kOk(kAreYouOkRequest);

struct ParseCase {
  const char* name;
  Pieces pieces;  // the bytes of successive receives
  Requests want;
  // Defaults to 0, so every case that leaves it out expects the parser to have examined all it was
  // given.
  std::size_t pending_after = 0;  // bytes left unexamined
};

TEST(RemoteRequestParser, FindsRequestsInTheStream) {
  // nul is built from a count and a char because a "\0" literal would give an empty string.
  const std::string cr("\r"), lf("\n"), nul(1, '\0');
  // The rules shown by these cases: a single CR, LF or NUL inside a request is skipped, but two in
  // a row or CR LF breaks it. A CR at the end of one receive carries over, so the next receive may
  // skip its first byte. A byte that breaks one request can begin another. In the last case,
  // kHello (21 bytes) plus kExec (15) is 36, so the cut at 32 falls 11 bytes into the execute
  // request.
  const ParseCase cases[] = {
      {"whole", {kHello}, {kHello}},
      {"split in two receives", {"Please ", "Execute\t"}, {kExec}},
      {"byte by byte", Pieces{"A", "r", "e", " ", "y", "o", "u", " ", "O", "K", "\t"}, {kOk}},
      {"one CR inside is skipped", {"Please " + cr + "Execute\t"}, {kExec}},
      {"one NUL inside is skipped", {"Are" + nul + " you OK\t"}, {kOk}},
      {"one LF inside is skipped", {"Hello This" + lf + " is Client\t"}, {kHello}},
      {"CR LF inside breaks the request", {"Please " + cr + lf + "Execute\t"}, {}},
      {"two CRs inside break the request", {"Are you" + cr + cr + " OK\t"}, {}},
      {"a CR ending one receive lets the next receive skip its first byte",
       {"Please " + cr, lf + "Execute\t"}, {kExec}},
      {"CR LF after a request is dropped", {kOk + cr + lf}, {kOk}},
      {"junk before and between", {"xx" + kOk + "zz\t" + kOk + "?"}, {kOk, kOk}},
      {"doubled request", {kExec + kExec}, {kExec, kExec}},
      {"a breaking byte starts the next request", {"HelloAre you OK\t"}, {kOk}},
      {"a broken request restarts on its own first letter", {"Please ExPlease Execute\t"}, {kExec}},
      {"without its TAB nothing completes", {"Are you OK"}, {}},
      {"the case must match", {"are you ok\t"}, {}},
      {"32-byte receives of three requests", {(kHello + kExec + kOk).substr(0, 32), (kHello + kExec + kOk).substr(32)},
       {kHello, kExec, kOk}},
  };
  // A new parser for each case, so a partial match or a pending CR cannot leak from one case into
  // the next.
  for (const ParseCase& c : cases) {
    RemoteRequestParser parser;
    Requests got;
    for (const std::string& piece : c.pieces)
      for (std::string& r : parser.Feed(piece)) got.push_back(std::move(r));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(parser.Pending(), c.pending_after) << c.name;
  }
}

TEST(RemoteRequestParser, PartialMatchSurvivesBetweenReceives) {
  RemoteRequestParser parser;
  // The junk "zz" is examined and dropped, so Pending is 0 while Partial keeps the started match
  // "Hello Th".
  EXPECT_TRUE(parser.Feed("zzHello Th").empty());
  EXPECT_EQ(parser.Partial(), "Hello Th");
  EXPECT_EQ(parser.Pending(), 0u);
  EXPECT_TRUE(parser.Feed("is is").empty());
  EXPECT_EQ(parser.Feed(" Client\t"), Requests{kHello});
  EXPECT_EQ(parser.Partial(), "");
  // A break abandons the partial text; the parser goes on as new.
  EXPECT_TRUE(parser.Feed("Please Exe!").empty());
  EXPECT_EQ(parser.Partial(), "");
  // After the break the parser still finds a whole request fed in one piece.
  EXPECT_EQ(parser.Feed(kOk), Requests{kOk});
}

TEST(RemoteProtocol, RepliesAndTheirBytes) {
  struct Case {
    std::string_view request;
    bool can_execute;
    std::string_view reply;
    bool start_run;
  };
  // Being unable to execute turns the hello and execute requests into the busy reply. The
  // are-you-OK request is answered the same either way. Only an execute request that can run sets
  // start_run, and text that is no request gets an empty reply.
  const Case cases[] = {
      {kHelloRequest, true, "Hello This is Host OK\t", false},
      {kHelloRequest, false, "I am Busy Now\t", false},
      {kExecuteRequest, true, "Wait a moment. OK\t", true},
      {kExecuteRequest, false, "I am Busy Now\t", false},
      {kAreYouOkRequest, true, "OK\t", false},
      {kAreYouOkRequest, false, "OK\t", false},
      {"Hello", true, "", false},
  };
  for (const Case& c : cases) {
    RemoteReply r = RemoteReplyFor(c.request, c.can_execute);
    EXPECT_EQ(r.text, c.reply) << c.request << " " << c.can_execute;
    EXPECT_EQ(r.start_run, c.start_run) << c.request << " " << c.can_execute;
  }
  EXPECT_EQ(RemoteResultText(true), "Complete OK\t");
  EXPECT_EQ(RemoteResultText(false), "Incomplete OK\t");
  // Lengths on the wire.
  EXPECT_EQ(kHelloRequest.size(), 21u);
  EXPECT_EQ(kExecuteRequest.size(), 15u);
  EXPECT_EQ(kAreYouOkRequest.size(), 11u);
  EXPECT_EQ(kHelloReply.size(), 22u);
  EXPECT_EQ(kBusyReply.size(), 14u);
  EXPECT_EQ(kWaitReply.size(), 18u);
  EXPECT_EQ(kCompleteReply.size(), 12u);
  EXPECT_EQ(kIncompleteReply.size(), 14u);
  EXPECT_EQ(kRefusalText, "Disconnected by Host Becasue Max Users");
  // The refusal text has no TAB, unlike the request and reply texts above.
  EXPECT_EQ(kRefusalText.size(), 38u);
}

}  // namespace
}  // namespace tesseldesk::ui
