// The connect exchange's size and protocol negotiation at both ends.
#include <gtest/gtest.h>

#include <string>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/msg_connect.h"
#include "commcore/message/res_common.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/tests/pipe_transport.h"
#include "commcore/terminal/tests/terminal_test_util.h"

namespace {

using qktest::ScriptTransport;
using qktest::U16At;

TEST(ConnectSize, CodesWordsAndCarrier) {
  struct Code { uint32_t bytes; uint16_t code; };
  // SizeCode is the exponent of the largest power of two not above the byte count, minus 8 and
  // floored at 0. For example 2047 lies in [1024, 2048) and gives 2, 2048 gives 3, 65535 gives 7,
  // and anything under 512 gives 0.
  for (Code c : {Code{0, 0}, Code{255, 0}, Code{256, 0}, Code{511, 0}, Code{512, 1}, Code{2048, 3},
                 Code{2047, 2}, Code{16384, 6}, Code{65535, 7}}) {
    EXPECT_EQ(connect_size::SizeCode(c.bytes), c.code) << c.bytes;
  }
  // SizeOfCode is 256 shifted left by the code and capped at 16384: 3 gives 2048.
  EXPECT_EQ(connect_size::SizeOfCode(0), 256u);
  EXPECT_EQ(connect_size::SizeOfCode(3), 2048u);
  EXPECT_EQ(connect_size::SizeOfCode(6), 16384u);
  EXPECT_EQ(connect_size::SizeOfCode(7), 16384u);   // would be 32768: clamped
  EXPECT_EQ(connect_size::SizeOfCode(15), 16384u);  // would overflow 16 bits: clamped
  // Word512 puts 0xFF in the high byte, then the baud code's low four bits, then the size code.
  // Baud 5 with 16384 (code 6) gives 0xFF56, and 0x1F is cut to F, so it gives 0xFFF3 with 2048.
  EXPECT_EQ(connect_size::Word512(5, 16384), 0xFF56);
  EXPECT_EQ(connect_size::Word512(0x1F, 2048), 0xFFF3);
  // A year with high nibble F (0xF003) is the carrier; otherwise a 0xFF53 size word is, and a
  // plain byte count like 2048 gives 0.
  EXPECT_EQ(connect_size::Carrier(DayTimeInfo{0xF003, 0, 0, 0, 0, 0}, 256), 0xF003);
  EXPECT_EQ(connect_size::Carrier(DayTimeInfo{2026, 1, 1, 0, 0, 0}, 0xFF53), 0xFF53);
  EXPECT_EQ(connect_size::Carrier(DayTimeInfo{2026, 1, 1, 0, 0, 0}, 2048), 0);
}

// The PC as server answers a connect request (Handle) over a scripted link.
TEST(ConnectNegotiation, ServerAnswerTable) {
  struct Case {
    const char* what;
    uint16_t baud;         // the link's expected baud code
    uint16_t link_max;     // the link's largest message
    uint16_t size_word;    // in the request
    uint16_t year;         // in the request's DayTimeInfo
    uint16_t answer_word;  // in the response
    uint16_t max;          // the server's maximum afterwards
    uint16_t protocol;
  };
  // At baud 5 a 16384 request drops to code 3, so the answer is 0xFF53 and the maximum 2048, while
  // at baud 7 it stands. A 4096 link answers code 4 with its baud nibble F (0xFFF4). For 256 the
  // word is a byte count capped at 2048, and 0 leaves 256.
  const Case cases[] = {
      {"512 at 115200 baud is cut to 2048", 5, 16384, 0xFF56, 0, 0xFF53, 2048, 512},
      {"512 at 921600 baud keeps 16384", 7, 16384, 0xFF76, 0, 0xFF76, 16384, 512},
      {"512 asking 1024 at 921600", 7, 16384, 0xFF72, 0, 0xFF72, 1024, 512},
      {"512 limited by the link", 15, 4096, 0xFF06, 0, 0xFFF4, 4096, 512},
      {"year 0xF003 wins over a plain size word", 15, 16384, 256, 0xF003, 0xFFF3, 2048, 512},
      {"size code 15 is clamped, not wrapped", 15, 16384, 0xFF0F, 0, 0xFFF6, 16384, 512},
      {"256 with 1024", 5, 16384, 1024, 0, 1024, 1024, 256},
      {"256 above 2047 is cut to 2048", 5, 16384, 4000, 0, 2048, 2048, 256},
      {"256 with a zero size word keeps 256", 5, 16384, 0, 0, 256, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommContext ctx;
    CommContext::Scope scope(ctx);
    // Only the expected baud code is overridden; max_send sets the link's largest message.
    struct Link : ScriptTransport {
      uint16_t baud = 15;
      uint16_t GetExpectedBaudRate() override { return baud; }
    } link;
    link.baud = c.baud;
    link.max_send = c.link_max;
    CommServer server(&link, nullptr);
    ReqConnect req;
    req.requester_id = 77;
    req.wanted_id = 0xFFFF;
    req.size_word = c.size_word;
    req.time.year = c.year;
    // Handle answers through the terminal set here, so the response appears in link.sent.
    req.SetTerm(&server);
    req.Handle();
    ASSERT_EQ(link.sent.size(), 1u);
    const std::string& res = link.sent[0];
    ASSERT_EQ(res.size(), 17u);
    // The response is 17 bytes of 16-bit fields: identifier 33, then requester, responder, status,
    // size word and year at offsets 2 to 10.
    EXPECT_EQ(U16At(res, 0), 33);
    EXPECT_EQ(U16At(res, 2), 77);  // requester repeated
    EXPECT_EQ(U16At(res, 4), 0);   // the PC's own id
    EXPECT_EQ(U16At(res, 6), 0);   // accepted
    EXPECT_EQ(U16At(res, 8), c.answer_word);
    EXPECT_EQ(U16At(res, 10), 0);  // clock flag off: year 0
    EXPECT_EQ(server.GetMaxSendSize(), c.max);
    EXPECT_EQ(server.GetProtocolVersion(), c.protocol);
    EXPECT_EQ(server.GetRemoteID(), 77);
  }
}

TEST(ConnectNegotiation, ServerRefusesAnotherTerminalsConnect) {
  CommContext ctx;
  CommContext::Scope scope(ctx);
  ScriptTransport link;
  CommServer server(&link, nullptr);
  ReqConnect req;
  req.wanted_id = 5;
  req.SetTerm(&server);
  req.Handle();
  ASSERT_EQ(link.sent.size(), 1u);
  // Status 2 at offset 6 answers a request for a terminal id other than the server's, and the
  // server records REFUSED.
  EXPECT_EQ(U16At(link.sent[0], 6), 2);
  EXPECT_EQ(server.GetServerResult(), QKCOMM_REFUSED);
}

TEST(ConnectNegotiation, ClientCheckResponseTable) {
  struct Case {
    const char* what;
    uint16_t id;
    uint16_t requester;
    uint16_t status;
    uint16_t word;
    uint16_t year;
    QKCOMM_RESULT result;
    uint16_t protocol;
    uint16_t size;
  };
  // Each request asked for 2048. A year of 0xF006 carries code 6, giving 16384 even above what was
  // asked, while a 256 answer is a byte count limited to the request, so 8192 gives 2048. Status 2
  // maps to NOTFOUND and 3 to REFUSED; a wrong requester or a reply that isn't a ResConnect gives
  // OTHER.
  const Case cases[] = {
      {"512 answer", 33, 0, 0, 0xFF53, 0, QKCOMM_OK, 512, 2048},
      {"512 carried in the year", 33, 0, 0, 1024, 0xF006, QKCOMM_OK, 512, 16384},
      {"256 takes the smaller word", 33, 0, 0, 1024, 0, QKCOMM_OK, 256, 1024},
      {"256 never above what was asked", 33, 0, 0, 8192, 0, QKCOMM_OK, 256, 2048},
      {"another terminal wanted", 33, 0, 2, 0, 0, QKCOMM_NOTFOUND, 0, 0},
      {"version not acceptable", 33, 0, 3, 0, 0, QKCOMM_REFUSED, 0, 0},
      {"requester not repeated", 33, 9, 0, 0xFF53, 0, QKCOMM_OTHER, 0, 0},
      {"wrong identifier", 1, 0, 0, 0xFF53, 0, QKCOMM_OTHER, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommContext ctx;
    CommContext::Scope scope(ctx);
    ReqConnect req;
    req.requester_id = 0;
    req.size_word = 2048;
    ResConnect res;
    res.requester_id = c.requester;
    res.responder_id = 12;
    res.status = c.status;
    res.size_word = c.word;
    res.time.year = c.year;
    ResCommon other;
    // The identifier-1 case is tested with a ResCommon instead of the ResConnect.
    CMessage* answer = c.id == 33 ? static_cast<CMessage*>(&res) : &other;
    EXPECT_EQ(req.CheckResponse(answer), c.result);
    if (c.result == QKCOMM_OK) {
      EXPECT_EQ(req.negotiated_protocol, c.protocol);
      EXPECT_EQ(req.negotiated_size, c.size);
      // On success the request also takes the responder's id (12) as its wanted id.
      EXPECT_EQ(req.wanted_id, 12);
    }
  }
}

// The PC as client: the size word it sends and what it takes from the answer.
TEST(ConnectNegotiation, ClientRequestTable) {
  struct Case {
    const char* what;
    uint16_t protocol;  // wanted
    uint16_t baud;
    uint16_t link_max;
    uint16_t sent_word;
    uint16_t answer_word;
    uint16_t status;
    QKCOMM_RESULT result;
    uint16_t max;  // the client's afterwards
  };
  const Case cases[] = {
      {"512 at 115200 baud", 512, 5, 16384, 0xFF56, 0xFF53, 0, QKCOMM_OK, 2048},
      {"512 at 921600 baud", 512, 7, 16384, 0xFF76, 0xFF76, 0, QKCOMM_OK, 16384},
      {"512 on a 2048-byte link", 512, 15, 2048, 0xFFF3, 0xFFF3, 0, QKCOMM_OK, 2048},
      {"256 sends the byte count", 256, 5, 16384, 16384, 1024, 0, QKCOMM_OK, 1024},
      {"256 on a 2048-byte link", 256, 15, 2048, 2048, 2048, 0, QKCOMM_OK, 2048},
      {"another terminal answers", 512, 5, 16384, 0xFF56, 0, 2, QKCOMM_NOTFOUND, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommContext ctx;
    CommContext::Scope scope(ctx);
    // Answers the first message sent with `reply`.
    struct Link : ScriptTransport {
      uint16_t baud = 15;
      int disconnects = 0;
      std::string reply;
      uint16_t GetExpectedBaudRate() override { return baud; }
      // Counted so a failed exchange can be shown to drop the link.
      long Disconnect(long) override {
        ++disconnects;
        return 0;
      }
      long Send(const char* data, long length, long timeout) override {
        // Only the first Send queues the reply, so the answer is read after the request is
        // written.
        if (sent.empty()) recv.push_back(qktest::RecvStep::Data(reply));
        return ScriptTransport::Send(data, length, timeout);
      }
    } link;
    link.baud = c.baud;
    link.max_send = c.link_max;
    ResConnect res;
    res.requester_id = 0;
    res.responder_id = 3;
    res.status = c.status;
    res.size_word = c.answer_word;
    link.reply = qktest::Wire(res);
    CommClient client(&link, nullptr);
    ReqConnect req;
    // The wanted protocol decides the sent word: 512 sends the 0xFF form (baud 5 with 16384 gives
    // 0xFF56), and 256 sends the byte count 16384.
    ASSERT_TRUE(req.SetProtocolVersion(c.protocol));
    EXPECT_EQ(req.Execute(&client, 5), c.result);
    ASSERT_EQ(link.sent.size(), 1u);
    const std::string& sent = link.sent[0];
    ASSERT_EQ(sent.size(), 17u);
    EXPECT_EQ(U16At(sent, 0), 32);
    EXPECT_EQ(U16At(sent, 4), 0xFFFF);  // any terminal
    EXPECT_EQ(U16At(sent, 6), 256);     // the version field says 256 either way
    EXPECT_EQ(U16At(sent, 8), c.sent_word);
    EXPECT_EQ(U16At(sent, 10), 0);      // clock flag off
    // The maximum follows the answer: 0xFF53 lowers it to 2048 and a 1024 byte count to 1024,
    // while a failed exchange leaves 16384.
    EXPECT_EQ(client.GetMaxSendSize(), c.max);
    if (c.result == QKCOMM_OK) {
      EXPECT_EQ(client.GetProtocolVersion(), c.protocol);
      EXPECT_EQ(client.GetRemoteID(), 3);
      EXPECT_EQ(link.disconnects, 0);
    } else {
      EXPECT_EQ(link.disconnects, 1);  // a failed exchange leaves no link
      EXPECT_EQ(client.IsConnect(), 0);
    }
  }
}

}  // namespace
