/*
 * Tests CommTerm's WaitMess, SendMess, limits and machine handling on a ScriptTransport. Each
 * RecvStep in `recv` answers one read, `send_codes` sets what writes return, and every write is
 * recorded in `sent`. Each test body runs in a fresh context opened by the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/message_factory.h"
#include "commcore/message/res_common.h"
#include "commcore/terminal/comm_term.h"
#include "commcore/terminal/tests/pipe_transport.h"
#include "commcore/terminal/tests/terminal_test_util.h"

namespace {

using qktest::RecvStep;
using qktest::ScriptTransport;
using qktest::Wire;

// Serialises a ResCommon through Wire, so scripts carry exactly the bytes the endpoint parses;
// only seq and result are set.
std::string ResBytes(uint16_t seq, QKCOMM_RESULT r) {
  ResCommon m;
  m.SetSeq(seq);
  m.SetResult(r);
  return Wire(m);
}

// The two-byte keep-alive as it goes on the wire; WaitMess must swallow it wherever it falls in a
// block.
const std::string kKeepAlive("\x02\x00", 2);

// An endpoint on a scripted transport, in a context of its own.
struct Fixture : ::testing::Test {
  CommContext ctx;
  // The scope is opened before ml and term are built and stays open for the whole test.
  CommContext::Scope scope{ctx};
  ScriptTransport ml;
  // Term only widens access to the constructor and Initialize, so a case can reset the endpoint.
  struct Term : CommTerm {
    using CommTerm::CommTerm;
    using CommTerm::Initialize;
  } term{&ml, nullptr};

  // Waits for one message; gives its result and, for a ResCommon, its result
  // field (else the id) in `value`.
  QKCOMM_RESULT Wait(int32_t* value) {
    CMessage* m = nullptr;
    // `value` is written only when a message arrived, so callers preset it (0 in the tables) to
    // detect a failed wait; the message is handed back to MessageFactory.
    QKCOMM_RESULT r = term.WaitMess(&m);
    if (m) {
      *value = m->GetID() == MSG_RES_COMMON ? static_cast<ResCommon*>(m)->GetResult() : m->GetID();
      MessageFactory::ReleaseMessage(m);
    }
    return r;
  }
};

using WaitMessTest = Fixture;

TEST_F(WaitMessTest, BlocksAreSplitJoinedAndCheckedAgainstTheLayout) {
  struct Case {
    const char* what;
    std::vector<RecvStep> script;
    QKCOMM_RESULT result;
    int32_t value;   // ResCommon result of the first message
    int recv_calls;  // transport reads for the first message
    QKCOMM_RESULT second;  // the next WaitMess (TIMEOUT: nothing left over)
  };
  const std::string res = ResBytes(7, -309);
  // In the unknown-id case two unrecognised bytes come first and are skipped, still in one read.
  // The short case gives 6 of the 8 bytes and ends with OTHER after one read instead of reading
  // again. Transport code -6 maps to NETDOWN and -2 to OTHER.
  const Case cases[] = {
      {"keep-alive then answer in one block", {RecvStep::Data(kKeepAlive + res)}, QKCOMM_OK, -309, 1,
       QKCOMM_TIMEOUT},
      {"keep-alive alone, answer next", {RecvStep::Data(kKeepAlive), RecvStep::Data(res)}, QKCOMM_OK, -309, 2,
       QKCOMM_TIMEOUT},
      {"four zero bytes of padding dropped", {RecvStep::Data(res + std::string(4, '\0'))}, QKCOMM_OK, -309, 1,
       QKCOMM_TIMEOUT},
      {"two zero bytes of padding dropped", {RecvStep::Data(res + std::string(2, '\0'))}, QKCOMM_OK, -309, 1,
       QKCOMM_TIMEOUT},
      {"a second message is left over", {RecvStep::Data(res + ResBytes(8, 0))}, QKCOMM_OK, -309, 1, QKCOMM_OK},
      {"unknown id skipped two bytes at a time", {RecvStep::Data(std::string("\x99\x00", 2) + res)}, QKCOMM_OK,
       -309, 1, QKCOMM_TIMEOUT},
      {"short message", {RecvStep::Data(res.substr(0, 6))}, QKCOMM_OTHER, 0, 1, QKCOMM_TIMEOUT},
      {"link broken", {RecvStep::Code(-6)}, QKCOMM_NETDOWN, 0, 1, QKCOMM_TIMEOUT},
      {"busy transport", {RecvStep::Code(-2)}, QKCOMM_OTHER, 0, 1, QKCOMM_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Initialize drops whatever the previous case left buffered, so each script starts clean.
    term.Initialize();
    ml.recv.assign(c.script.begin(), c.script.end());
    ml.recv_calls = 0;
    int32_t value = 0;
    EXPECT_EQ(Wait(&value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(ml.recv_calls, c.recv_calls);
    // With the script emptied, the second wait can succeed only from bytes left in the endpoint's
    // buffer, which happens only in the two-message case.
    ml.recv.clear();
    EXPECT_EQ(Wait(&value), c.second);
  }
}

TEST_F(WaitMessTest, TransportAnsweringNothingYetStillTimesOutAndCancels) {
  // Every read reports zero bytes, which must count as "nothing yet" and not end the wait early.
  struct Zero : ScriptTransport {
    long Recv(char*, long, long) override {
      ++recv_calls;
      return 0;
    }
  } zero;
  term.SetML(&zero, nullptr);
  // The 900 ms lower bound checks that the wait lasts about its one-unit timeout even though every
  // read returns at once.
  term.SetTimeout(1);
  int32_t value = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Wait(&value), QKCOMM_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

  // A cancel set before the wait makes that wait end with CANCELED.
  term.Cancel();
  EXPECT_EQ(Wait(&value), QKCOMM_CANCELED);
  EXPECT_FALSE(term.IsCanceled());  // cleared on every exit
}

using SendMessTest = Fixture;

TEST_F(SendMessTest, SendsTheSerialisedMessageAndMapsTransportCodes) {
  struct Case {
    // -6 maps to NETDOWN and -5 to TIMEOUT, while a short count (3 of 8 bytes) and -2 both map to
    // OTHER.
    long code;  // what Send answers; 0: all bytes
    QKCOMM_RESULT result;
  };
  const Case cases[] = {{0, QKCOMM_OK}, {-6, QKCOMM_NETDOWN}, {-5, QKCOMM_TIMEOUT},
                        {3, QKCOMM_OTHER}, {-2, QKCOMM_OTHER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ml.sent.clear();
    if (c.code != 0) ml.send_codes.push_back(c.code);
    ResCommon m;
    m.SetSeq(0x1234);
    m.SetResult(-314);
    EXPECT_EQ(term.SendMess(&m, 5), c.result);
    // The same serialised bytes are recorded whatever Send answers, so only the mapped result
    // differs between cases.
    ASSERT_EQ(ml.sent.size(), 1u);
    EXPECT_EQ(ml.sent[0], std::string("\x01\x00\x34\x12\xc6\xfe\xff\xff", 8));
    // The timeout passed to SendMess stays as the endpoint's timeout after the call.
    EXPECT_EQ(term.GetTimeout(), 5);
  }
}

TEST_F(SendMessTest, PeerMessageWaitingIsHeldAndRefusesTheSend) {
  // A peer message already waiting is read before writing and kept, and the send is refused
  // without a byte written.
  ml.recv.push_back(RecvStep::Data(ResBytes(3, -310)));
  ResCommon m;
  EXPECT_EQ(term.SendMess(&m), QKCOMM_REFUSED);
  EXPECT_TRUE(ml.sent.empty());
  EXPECT_TRUE(term.HasHeldMessage());
  int32_t value = 0;
  // The count is taken after SendMess, so an unchanged count after WaitMess shows the kept message
  // came from memory.
  const int reads = ml.recv_calls;
  EXPECT_EQ(Wait(&value), QKCOMM_OK);
  EXPECT_EQ(value, -310);
  EXPECT_EQ(ml.recv_calls, reads);  // the held message, no further read
}

TEST_F(SendMessTest, WaitingKeepAlivesAreConsumedAndTheSendGoesAhead) {
  // Keep-alives spread over two reads are all consumed before the write, leaving nothing held and
  // the script empty.
  ml.recv.push_back(RecvStep::Data(kKeepAlive));
  ml.recv.push_back(RecvStep::Data(kKeepAlive + kKeepAlive));
  ResCommon m;
  EXPECT_EQ(term.SendMess(&m), QKCOMM_OK);
  EXPECT_EQ(ml.sent.size(), 1u);
  EXPECT_FALSE(term.HasHeldMessage());
  EXPECT_TRUE(ml.recv.empty());
}

TEST_F(SendMessTest, RefusedByTheTransportReceivesThePeersMessage) {
  // Send answering -3 makes SendMess read the peer's message and return REFUSED; WaitMess then
  // hands that message over.
  ml.send_codes.push_back(-3);
  ml.recv.push_back(RecvStep::Data(ResBytes(9, -312)));
  ResCommon m;
  EXPECT_EQ(term.SendMess(&m), QKCOMM_REFUSED);
  int32_t value = 0;
  EXPECT_EQ(Wait(&value), QKCOMM_OK);
  EXPECT_EQ(value, -312);

  // A failing receive there makes the send NETDOWN.
  ml.send_codes.push_back(-3);
  // This -5 comes from the read, not the write, and gives NETDOWN instead of the TIMEOUT that -5
  // gives on a write.
  ml.recv.push_back(RecvStep::Code(-5));
  EXPECT_EQ(term.SendMess(&m), QKCOMM_NETDOWN);
}

TEST_F(SendMessTest, CapacityCancelAndKeepAlive) {
  ResCommon m;
  term.SetMaxSendSize(7);  // below the 8-byte layout: nothing is written
  EXPECT_EQ(term.SendMess(&m), QKCOMM_OTHER);
  EXPECT_TRUE(ml.sent.empty());
  // Initialize brings the maximum back to 16384, since SetMaxSendSize can only lower it.
  term.Initialize();

  // A pending cancel stops the send before anything is written.
  term.Cancel();
  EXPECT_EQ(term.SendMess(&m), QKCOMM_CANCELED);
  EXPECT_FALSE(term.IsCanceled());
  EXPECT_TRUE(ml.sent.empty());

  // KeepAlive writes the two keep-alive bytes and maps write codes as SendMess does (-5 to
  // TIMEOUT).
  EXPECT_EQ(term.KeepAlive(), QKCOMM_OK);
  ASSERT_EQ(ml.sent.size(), 1u);
  EXPECT_EQ(ml.sent[0], kKeepAlive);
  ml.send_codes.push_back(-5);
  EXPECT_EQ(term.KeepAlive(), QKCOMM_TIMEOUT);
}

TEST_F(Fixture, LimitsOnlyGoDownAndInitialiseRestoresThem) {
  // Both setters return the value in force: asking 4096 after 2048 leaves 2048, and asking 512
  // after 256 leaves 256.
  EXPECT_EQ(term.SetMaxSendSize(2048), 2048);
  EXPECT_EQ(term.SetMaxSendSize(4096), 2048);
  EXPECT_EQ(term.SetProtocolVersion(256), 256);
  EXPECT_EQ(term.SetProtocolVersion(512), 256);
  term.SetRemoteID(4);
  // Initialize undoes the lowering above and the remote id set just before.
  term.Initialize();
  EXPECT_EQ(term.GetMaxSendSize(), 16384);
  EXPECT_EQ(term.GetProtocolVersion(), 512);
  EXPECT_EQ(term.GetRemoteID(), 0xFFFF);
  EXPECT_EQ(term.GetID(), 0);
  EXPECT_EQ(term.GetTimeout(), 30);
  EXPECT_EQ(term.GetFileNameType(), 1);
  EXPECT_EQ(term.GetLogCustom(), 0u);
  uint32_t option = 5;
  // The endpoint keeps the function, not a value; option is captured by reference, so a later
  // change shows on the next read.
  term.NotifyLogCustom([&option] { return option; });
  EXPECT_EQ(term.GetLogCustom(), 5u);
  option = 9;  // the caller changed the word: read again each time
  EXPECT_EQ(term.GetLogCustom(), 9u);

  DayTimeInfo t{};
  // SetTimeInfo leaves the record untouched while the clock flag is off; after SetTime(1) it fills
  // in the current date.
  term.SetTimeInfo(t);
  EXPECT_EQ(t.year, 0);  // clock flag off
  term.SetTime(1);
  term.SetTimeInfo(t);
  EXPECT_GE(t.year, 2020);
}

TEST_F(Fixture, GetResultRunsAndFreesTheMachineOnce) {
  // Without a machine, GetResult answers OTHER.
  EXPECT_EQ(term.GetResult(), QKCOMM_OTHER);
  // Counts its runs and returns BIGDATA, which can't be mistaken for the no-machine OTHER.
  struct Machine : TransferMachine {
    int runs = 0;
    QKCOMM_RESULT Run() override {
      ++runs;
      return QKCOMM_BIGDATA;
    }
    void Tick() override {}
    void Rotate() override {}
  } machine;
  // Static, so the captureless deleter lambda reaches it without a capture; it is reset because
  // statics keep their value across runs.
  static int freed;
  freed = 0;
  term.SetMachine(&machine, [](TransferMachine*) { ++freed; });
  // GetResult runs the machine once, returns its result and calls the deleter; the next call finds
  // no machine.
  EXPECT_EQ(term.GetResult(), QKCOMM_BIGDATA);
  EXPECT_EQ(term.GetResult(), QKCOMM_OTHER);
  EXPECT_EQ(machine.runs, 1);
  EXPECT_EQ(freed, 1);
}

}  // namespace
