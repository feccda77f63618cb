/*
 * Checks every message id against hand-written golden wire bytes. For each case it checks the
 * built message's id, size and factory slot. It checks that Serialize with one byte too little
 * room writes nothing, and that the object the factory builds for the id reads the body back and
 * writes the same bytes again. It also checks that a body cut inside its fixed part is refused.
 * Further tests cover the factory's single request and response slots, slots and sequence counters
 * kept per context, MString length limits, the archive marker, defaulted channel names, parameter
 * block limits, dumps and default values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/message/message_factory.h"
#include "commcore/message/packets.h"
#include "commcore/message/res_common.h"
#include "commcore/message/tests/test_util.h"

using testutil::Cat;
using testutil::Hex;
using Slot = MessageFactory::Slot;

namespace {

// Fills exactly T::kSize bytes through EncodeRecord. The goldens of messages that carry a record
// therefore follow whatever EncodeRecord writes, and only the bytes around the record are
// hand-written.
template <class T>
std::vector<uint8_t> RecordBytes(const T& r) {
  std::vector<uint8_t> b(T::kSize);
  EncodeRecord(r, b.data());
  return b;
}

// Each record-carrying case uses this both to fill the message and to build its golden bytes, so
// the two sides always agree on the sample.
QKCOMM_COMPRESS_INFO SampleCompress() {
  QKCOMM_COMPRESS_INFO c{};
  SetText(c.source, "src.txt");
  SetText(c.archive, "a.zip");
  SetText(c.entry, "src.txt");
  c.flags = 0x41;
  c.folder = 2;
  c.source_size = 1000;
  c.archive_size = 300;
  return c;
}

QKCOMM_UNCOMPRESS_INFO SampleUncompress() {
  QKCOMM_UNCOMPRESS_INFO u{};
  SetText(u.archive, "a.zip");
  u.flags = 0x40;
  u.folder = 1;
  SetText(u.destination, "out.txt");
  return u;
}

QKCOMM_APP_INFO SampleApp() {
  QKCOMM_APP_INFO a{};
  a.version1 = 1;
  a.version2 = 2;
  SetText(a.text, "APP");
  SetText(a.path, "C:\\apps");
  return a;
}

SysUpVersionRecord SampleSysUp() {
  SysUpVersionRecord r{};
  SetText(r.file, "sys.bin");
  SetText(r.version, "1.00");
  r.word = 0x0102;
  return r;
}

// Zero except the first and last bytes. The goldens of the two data-block cases rely on every
// other byte of the message's block being zero.
std::vector<uint8_t> Block(uint8_t first, uint8_t last) {
  std::vector<uint8_t> b(1024, 0);
  b[0] = first;
  b[1023] = last;
  return b;
}

// One table row. The golden bytes are the whole wire image, starting with the two id bytes in
// little-endian order.
struct Case {
  const char* name;
  uint16_t id;
  Slot slot;
  std::function<std::unique_ptr<CMessage>()> make;  // a message with sample fields
  std::vector<uint8_t> golden;
};

// Each call of the maker builds a fresh T and gives it sequence 0x1234, seen as 34 12 right after
// the id in most goldens, before the fill runs. Messages whose golden has no 34 12 still take the
// number but do not write it.
template <class T, class F>
std::function<std::unique_ptr<CMessage>()> Make(F fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    m->SetSeq(0x1234);
    fill(*m);
    return std::unique_ptr<CMessage>(std::move(m));
  };
}

// MString layout: a u32 length, the text, then a zero byte. A length of 7 gives 4 + 7 + 1 = 12
// bytes.
const std::vector<uint8_t> kName = Hex("07 00 00 00 32 3A 41 2E 54 58 54 00");  // "2:A.TXT"
// A marker MString followed by the archive name MString. It is appended only in cases that set an
// archive.
const std::vector<uint8_t> kArchive =
    Hex("08 00 00 00 43 4F 4D 50 52 45 53 53 00 05 00 00 00 5A 2E 5A 49 50 00");  // "COMPRESS", "Z.ZIP"

std::vector<Case> Cases() {
  // For messages whose fields stay at their defaults.
  auto noop = [](auto&) {};
  // Shared by both discovery requests and the connect request. Their bodies are identical and only
  // the id bytes differ.
  auto connect = [](ReqConnect& m) {
    m.size_word = 0xFF56;
    m.time = DayTimeInfo{2024, 5, 6, 7, 8, 9};
  };
  // No sequence field is in this body. size_word 0xFF56 appears as 56 FF, the year 2024 (0x07E8)
  // as E8 07, and the five remaining time values as one byte each.
  const std::vector<uint8_t> connect_body = Hex("00 00 FF FF 00 01 56 FF E8 07 05 06 07 08 09");
  auto put = [](ReqPutFile& m) {
    m.size = 10;
    m.name.Set("2:A.TXT");
  };
  auto mac = [](MacFileRequest& m) {
    m.local_name.Set("a.txt");
    m.terminal_name.Set("2:A.TXT");
  };
  // A channel request body is the local name then the terminal name, with no sequence field.
  const std::vector<uint8_t> mac_body = Cat(Hex("05 00 00 00 61 2E 74 78 74 00"), kName);
  // All multi-byte values are little-endian. For example, ReqSendMessage's third value 0xA0B0C0D0
  // appears as D0 C0 B0 A0.
  return {
      {"ResCommon", 1, Slot::kResponse, Make<ResCommon>([](ResCommon& m) { m.SetResult(QKCOMM_WOULDBLOCK); }),
       Hex("01 00 34 12 C4 FE FF FF")},
      {"ReqSendMessage", 4, Slot::kRequest,
       Make<ReqSendMessage>([](ReqSendMessage& m) {
         m.value[0] = 1;
         m.value[1] = 2;
         m.value[2] = 0xA0B0C0D0;
       }),
       Hex("04 00 34 12 01 00 00 00 02 00 00 00 D0 C0 B0 A0")},
      {"ReqSendData", 6, Slot::kRequest,
       Make<ReqSendData>([](ReqSendData& m) {
         // value goes out as 44 33 22 11, ahead of the 1024-byte block.
         m.value = 0x11223344;
         m.block[0] = 0xAB;
         m.block[1023] = 0xCD;
       }),
       Cat(Hex("06 00 34 12 44 33 22 11"), Block(0xAB, 0xCD))},
      {"ResSendData", 7, Slot::kResponse,
       Make<ResSendData>([](ResSendData& m) {
         m.result = QKCOMM_REFUSED;
         m.block[0] = 1;
         m.block[1023] = 2;
       }),
       Cat(Hex("07 00 34 12 C6 FE FF FF"), Block(1, 2))},
      {"ReqDiscovery", 16, Slot::kRequest, Make<ReqDiscovery>(connect), Cat(Hex("10 00"), connect_body)},
      {"ReqDiscovery2", 17, Slot::kRequest, Make<ReqDiscovery2>(connect), Cat(Hex("11 00"), connect_body)},
      {"ReqConnect", 32, Slot::kRequest, Make<ReqConnect>(connect), Cat(Hex("20 00"), connect_body)},
      {"ResConnect", 33, Slot::kResponse,
       Make<ResConnect>([](ResConnect& m) {
         // No sequence here: the ids go as u16 values 01 00 and 02 00, and size_word 0x0800
         // appears as 00 08, followed by seven zero bytes.
         m.requester_id = 1;
         m.responder_id = 2;
         m.status = CONNECT_OTHER_TERMINAL;
         m.size_word = 0x0800;
       }),
       Hex("21 00 01 00 02 00 02 00 00 08 00 00 00 00 00 00 00")},
      {"ReqDisconnect", 48, Slot::kRequest, Make<ReqDisconnect>(noop), Hex("30 00")},
      {"ConDisconnect", 50, Slot::kRequest, Make<ConDisconnect>(noop), Hex("32 00")},
      {"ResDisconnect", 51, Slot::kResponse, Make<ResDisconnect>(noop), Hex("33 00 01 00")},
      {"ReqEmptyConfirm", 64, Slot::kRequest,
       Make<ReqEmptyConfirm>([](ReqEmptyConfirm& m) {
         // drive takes one byte and bytes takes four, so 0x10000 appears as 00 00 01 00.
         m.drive = 2;
         m.bytes = 0x10000;
       }),
       Hex("40 00 34 12 02 00 00 01 00")},
      {"ReqPutFile", 66, Slot::kRequest, Make<ReqPutFile>(put), Cat(Hex("42 00 34 12 0A 00 00 00"), kName)},
      {"ReqPutFile+archive", 66, Slot::kRequest,
       Make<ReqPutFile>([&](ReqPutFile& m) {
         put(m);
         m.archive.Set("Z.ZIP");
       }),
       Cat(Cat(Hex("42 00 34 12 0A 00 00 00"), kName), kArchive)},
      {"MacPutFile", 68, Slot::kHeap, Make<MacPutFile>(mac), Cat(Hex("44 00"), mac_body)},
      {"ReqPutLogFile", 70, Slot::kRequest, Make<ReqPutLogFile>(put), Cat(Hex("46 00 34 12 0A 00 00 00"), kName)},
      {"ReqGetFile", 80, Slot::kRequest,
       Make<ReqGetFile>([](ReqGetFile& m) {
         // free_bytes 0x100000 is written as the u32 00 00 10 00, ahead of the name.
         m.free_bytes = 0x100000;
         m.name.Set("2:A.TXT");
       }),
       Cat(Hex("50 00 34 12 00 00 10 00"), kName)},
      {"ReqGetFile+archive", 80, Slot::kRequest,
       Make<ReqGetFile>([](ReqGetFile& m) {
         m.free_bytes = 0x100000;
         m.name.Set("2:A.TXT");
         m.archive.Set("Z.ZIP");
       }),
       Cat(Cat(Hex("50 00 34 12 00 00 10 00"), kName), kArchive)},
      {"ResGetFile", 81, Slot::kResponse,
       Make<ResGetFile>([](ResGetFile& m) {
         // result is set explicitly because a default ResGetFile holds QKCOMM_INVALID_VALUE. size
         // 100 appears as 64 00 00 00.
         m.size = 100;
         m.result = 0;
       }),
       Hex("51 00 34 12 64 00 00 00 00 00 00 00")},
      {"MacGetFile", 82, Slot::kHeap,
       Make<MacGetFile>([&](MacGetFile& m) {
         mac(m);
         m.archive.Set("Z.ZIP");
       }),
       Cat(Cat(Hex("52 00"), mac_body), kArchive)},
      {"ReqPutDriveImage", 96, Slot::kRequest,
       Make<ReqPutDriveImage>([](ReqPutDriveImage& m) {
         // One byte of drive, then size 0x2000 as 00 20 00 00.
         m.drive = 1;
         m.size = 0x2000;
       }),
       Hex("60 00 34 12 01 00 20 00 00")},
      {"ReqGetDriveImage", 112, Slot::kRequest, Make<ReqGetDriveImage>([](ReqGetDriveImage& m) { m.drive = 5; }),
       Hex("70 00 34 12 05")},
      {"ResGetDriveImage", 113, Slot::kResponse,
       Make<ResGetDriveImage>([](ResGetDriveImage& m) {
         m.size = 0x2000;
         m.result = QKCOMM_FILENOTFOUND;
       }),
       Hex("71 00 34 12 00 20 00 00 CB FE FF FF")},
      {"ReqFindFile", 128, Slot::kRequest, Make<ReqFindFile>(noop), Hex("80 00 34 12 02 00 00 00")},
      {"ResFindFile", 129, Slot::kResponse,
       Make<ResFindFile>([](ResFindFile& m) {
         // count is a u32, but free_bytes 0x100000 takes only the two bytes 10 00 on the wire.
         m.count = 7;
         m.free_bytes = 0x100000;
       }),
       Hex("81 00 34 12 07 00 00 00 10 00")},
      {"ReqRenameFile", 144, Slot::kRequest,
       Make<ReqRenameFile>([](ReqRenameFile& m) {
         // The two names are written as consecutive MStrings, old name first.
         m.old_name.Set("2:A");
         m.new_name.Set("2:B");
       }),
       Hex("90 00 34 12 03 00 00 00 32 3A 41 00 03 00 00 00 32 3A 42 00")},
      {"ReqRemoveFile", 146, Slot::kRequest, Make<ReqRemoveFile>([](ReqRemoveFile& m) { m.name.Set("2:A"); }),
       Hex("92 00 34 12 03 00 00 00 32 3A 41 00")},
      {"ReqCompressFile", 148, Slot::kRequest,
       Make<ReqCompressFile>([](ReqCompressFile& m) { m.record = SampleCompress(); }),
       Cat(Hex("94 00 34 12"), RecordBytes(SampleCompress()))},
      {"ResCompressFile", 149, Slot::kResponse,
       Make<ResCompressFile>([](ResCompressFile& m) {
         // The result precedes the record on the wire.
         m.result = QKCOMM_INCOMPLETE;
         m.record = SampleCompress();
       }),
       Cat(Hex("95 00 34 12 CC FE FF FF"), RecordBytes(SampleCompress()))},
      {"ReqUnCompressFile", 150, Slot::kRequest,
       Make<ReqUnCompressFile>([](ReqUnCompressFile& m) { m.record = SampleUncompress(); }),
       Cat(Hex("96 00 34 12"), RecordBytes(SampleUncompress()))},
      {"ResUnCompressFile", 151, Slot::kResponse,
       Make<ResUnCompressFile>([](ResUnCompressFile& m) { m.record = SampleUncompress(); }),
       Cat(Hex("97 00 34 12 00 00 00 00"), RecordBytes(SampleUncompress()))},
      {"ReqInitializeHT", 160, Slot::kRequest,
       Make<ReqInitializeHT>([](ReqInitializeHT& m) { m.info = QKCOMM_InitInfo{{1, 2, 3}}; }),
       Hex("A0 00 34 12 01 00 00 00 02 00 00 00 03 00 00 00")},
      {"ReqPutParam", 176, Slot::kRequest,
       Make<ReqPutParam>([](ReqPutParam& m) {
         // ASSERT_TRUE inside this fill only returns from the lambda. A refused block therefore
         // shows up later as a size or golden mismatch.
         const uint8_t b[] = {0xAA, 0xBB, 0xCC};
         ASSERT_TRUE(m.SetBlock(b, 3));
       }),
       Hex("B0 00 34 12 03 00 AA BB CC")},
      {"MacClone", 192, Slot::kHeap, Make<MacClone>(noop), Hex("C0 00")},
      {"ReqStopServer", 208, Slot::kRequest,
       Make<ReqStopServer>([](ReqStopServer& m) { m.result_code = QKCOMM_CANCELED; }),
       Hex("D0 00 34 12 C7 FE FF FF")},
      {"ReqQuQuery", 224, Slot::kRequest, Make<ReqQuQuery>([](ReqQuQuery& m) { m.record = SampleApp(); }),
       Cat(Hex("E0 00 34 12"), RecordBytes(SampleApp()))},
      {"ResQuQuery", 225, Slot::kResponse,
       Make<ResQuQuery>([](ResQuQuery& m) {
         m.result = QKCOMM_NOTFOUND;
         m.record = SampleApp();
       }),
       Cat(Hex("E1 00 34 12 C5 FE FF FF"), RecordBytes(SampleApp()))},
      {"ReqGetSysUpFileVersion", 226, Slot::kRequest,
       Make<ReqGetSysUpFileVersion>([](ReqGetSysUpFileVersion& m) { m.record = SampleSysUp(); }),
       Cat(Hex("E2 00 34 12"), RecordBytes(SampleSysUp()))},
      {"ResGetSysUpFileVersion", 227, Slot::kResponse,
       Make<ResGetSysUpFileVersion>([](ResGetSysUpFileVersion& m) { m.record = SampleSysUp(); }),
       Cat(Hex("E3 00 34 12 00 00 00 00"), RecordBytes(SampleSysUp()))},
  };
}

// Each test gets a fresh CommContext, entered through the Scope, so factory slots and sequence
// numbers never carry over between tests.
class MessageTable : public ::testing::Test {
 protected:
  CommContext ctx_;
  CommContext::Scope scope_{ctx_};
};

TEST_F(MessageTable, EveryIdSerialisesToItsGoldenBytesAndReadsBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CMessage> m = c.make();
    // GetSize counts the whole wire image, the two id bytes included.
    const long size = static_cast<long>(c.golden.size());
    EXPECT_EQ(m->GetID(), c.id);
    EXPECT_EQ(m->GetSize(), size);
    EXPECT_EQ(MessageFactory::SlotOf(c.id), c.slot);

    // Eight spare bytes, all 0xEE, expose any write past the reported size and any write by a
    // refused call.
    std::vector<uint8_t> buf(c.golden.size() + 8, 0xEE);
    EXPECT_EQ(m->Serialize(buf.data(), size - 1), 0) << "one byte short of room writes nothing";
    EXPECT_EQ(buf[0], 0xEE);
    ASSERT_EQ(m->Serialize(buf.data(), size + 8), size);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + size), c.golden);

    // The factory builds the class for the id; it reads back every byte.
    MessageFactory::Reset();
    CMessage* back = MessageFactory::CreateMessage(c.id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(typeid(*back), typeid(*m));
    // The reader skips the two id bytes, because Deserialize reads only the body.
    WireReader in(c.golden.data() + 2, c.golden.size() - 2);
    ASSERT_TRUE(back->Deserialize(in));
    // Nothing may be left over: the body is consumed exactly, with no bytes unread.
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(back->GetSize(), size);
    std::vector<uint8_t> again(c.golden.size());
    ASSERT_EQ(back->Serialize(again.data(), size), size);
    EXPECT_EQ(again, c.golden);
    // Request-slot and heap-slot messages report IsRequest as 1, and response-slot messages as 0.
    EXPECT_EQ(back->IsRequest(), c.slot != Slot::kResponse ? 1 : 0);

    // Every cut inside a fixed part is refused, never read past.
    if (c.golden.size() > 2 && c.id != MSG_REQ_PUT_FILE && c.id != MSG_REQ_GET_FILE &&
        c.id != MSG_MAC_PUT_FILE && c.id != MSG_MAC_GET_FILE) {
      // Cuts run from an empty body up to one byte short. ReqPutFile, ReqGetFile and the two Mac
      // file messages are left out; a ReqPutFile cut right after the name is a complete message,
      // as OptionalArchiveNeedsTheExactMarker shows.
      for (std::size_t cut = 2; cut < c.golden.size(); ++cut) {
        // Reset frees the request slot, since the factory holds only one request at a time.
        MessageFactory::Reset();
        CMessage* shorter = MessageFactory::CreateMessage(c.id);
        std::vector<uint8_t> part(c.golden.begin() + 2, c.golden.begin() + static_cast<long>(cut));
        WireReader r(part.data(), part.size());
        EXPECT_FALSE(shorter->Deserialize(r)) << "cut at " << cut;
        MessageFactory::ReleaseMessage(shorter);
      }
    }
    MessageFactory::ReleaseMessage(back);
  }
}

TEST_F(MessageTable, KeepAliveAndUnknownIdsBuildNothing) {
  // Ids with no message class give null and kNone.
  for (uint16_t id : {0, 2, 5, 9, 34, 0xFFFF}) {
    EXPECT_EQ(MessageFactory::CreateMessage(id), nullptr) << id;
    EXPECT_EQ(MessageFactory::SlotOf(id), Slot::kNone);
  }
  // Data packets use the response slot, because the receiver builds them through the same factory.
  EXPECT_EQ(MessageFactory::SlotOf(MSG_TRANS_DATA), Slot::kResponse);
  EXPECT_EQ(MessageFactory::SlotOf(MSG_TRANS_DEFLATE_DATA), Slot::kResponse);
  CMessage* p = MessageFactory::CreateMessage(MSG_TRANS_DEFLATE_DATA);
  ASSERT_NE(dynamic_cast<TransDeflateData*>(p), nullptr);
  MessageFactory::ReleaseMessage(p);
}

TEST_F(MessageTable, SlotsHoldOneRequestAndOneResponse) {
  CMessage* req = MessageFactory::CreateMessage(MSG_REQ_CONNECT);
  ASSERT_NE(req, nullptr);
  // While a request is held, another request gives null, even one with the same id.
  EXPECT_EQ(MessageFactory::CreateMessage(MSG_REQ_CONNECT), nullptr);
  EXPECT_EQ(MessageFactory::CreateMessage(MSG_REQ_FIND_FILE), nullptr) << "one request slot";
  // The answer to a user-data request has room while that request is held.
  CMessage* res = MessageFactory::CreateMessage(MSG_RES_SEND_DATA);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(MessageFactory::CreateMessage(MSG_RES_COMMON), nullptr) << "one response slot";
  // Channel-only requests are fresh heap objects, slots full or not.
  CMessage* a = MessageFactory::CreateMessage(MSG_MAC_PUT_FILE);
  CMessage* b = MessageFactory::CreateMessage(MSG_MAC_PUT_FILE);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  MessageFactory::ReleaseMessage(a);  // destroyed (the leak checker watches)
  MessageFactory::ReleaseMessage(b);

  // Releasing the held request frees its slot, and the next request is built at the same address.
  MessageFactory::ReleaseMessage(req);
  CMessage* req2 = MessageFactory::CreateMessage(MSG_REQ_FIND_FILE);
  ASSERT_NE(req2, nullptr);
  EXPECT_EQ(req2, req) << "built in the same slot";
  // Reset empties both slots without any release calls.
  MessageFactory::Reset();
  EXPECT_NE(MessageFactory::CreateMessage(MSG_RES_COMMON), nullptr);
  EXPECT_NE(MessageFactory::CreateMessage(MSG_REQ_CONNECT), nullptr);
  // Releasing null must be accepted.
  MessageFactory::ReleaseMessage(nullptr);
}

// Each CommContext has its own slots. A request held in a does not block b, and a's message is
// released after both scopes have closed.
TEST(MessageContexts, EachContextHasItsOwnSlots) {
  CommContext a, b;
  CMessage* in_a;
  {
    CommContext::Scope s(a);
    in_a = MessageFactory::CreateMessage(MSG_REQ_CONNECT);
    ASSERT_NE(in_a, nullptr);
  }
  {
    CommContext::Scope s(b);
    CMessage* in_b = MessageFactory::CreateMessage(MSG_REQ_CONNECT);
    ASSERT_NE(in_b, nullptr);
    EXPECT_NE(in_a, in_b);
    MessageFactory::ReleaseMessage(in_b);
  }
  MessageFactory::ReleaseMessage(in_a);
}

// Every request built in a context takes the next number, starting at 1, whether or not its wire
// form carries it. After 65535 the counter wraps to 0.
TEST(Sequence, StartsAtOneAndWrapsToZero) {
  CommContext ctx;
  CommContext::Scope scope(ctx);
  ReqFindFile first;
  EXPECT_EQ(first.GetSeq(), 1);
  ReqConnect second;  // no number on the wire, but it takes one
  EXPECT_EQ(second.GetSeq(), 2);
  // A request rebuilt from received bytes takes a number too, then keeps the
  // received one.
  CMessage* rebuilt = MessageFactory::CreateMessage(MSG_REQ_FIND_FILE);
  // Body: sequence 0x1234, then drive 2 as a u32.
  auto bytes = Hex("34 12 02 00 00 00");
  WireReader in(bytes.data(), bytes.size());
  ASSERT_TRUE(rebuilt->Deserialize(in));
  EXPECT_EQ(rebuilt->GetSeq(), 0x1234);
  MessageFactory::ReleaseMessage(rebuilt);
  // Building the rebuilt request took number 3, so this one gets 4.
  ReqFindFile fourth;
  EXPECT_EQ(fourth.GetSeq(), 4);

  // Sets the number that the next request built in this context takes.
  ctx.SetNextSequence(65535);
  ReqFindFile last;
  ReqFindFile wrapped;
  ReqFindFile after;
  EXPECT_EQ(last.GetSeq(), 65535);
  EXPECT_EQ(wrapped.GetSeq(), 0);
  EXPECT_EQ(after.GetSeq(), 1);

  // ResCommon copies the number of the request it answers. Built without a request, its number
  // stays 0.
  ResCommon answer(&last, QKCOMM_OK);
  EXPECT_EQ(answer.GetSeq(), 65535);
  EXPECT_EQ(ResCommon().GetSeq(), 0);
}

// Two requests in a end at 2, while the single request in b still gets 1.
TEST(Sequence, ContextsCountApart) {
  CommContext a, b;
  uint16_t from_a, from_b;
  {
    CommContext::Scope s(a);
    ReqFindFile r1, r2;
    from_a = r2.GetSeq();
  }
  {
    CommContext::Scope s(b);
    ReqFindFile r1;
    from_b = r1.GetSeq();
  }
  EXPECT_EQ(from_a, 2);
  EXPECT_EQ(from_b, 1);
}

TEST(MStringField, LimitsAndBadLengths) {
  MString m;
  // 4 length bytes + 259 characters + 1 zero byte = 264.
  m.Set(std::string(259, 'x'));
  EXPECT_EQ(m.GetSize(), 264);
  m.Set(std::string(300, 'y'));
  EXPECT_EQ(m.str().size(), 259u) << "cut at 259";
  // A null text gives an empty string.
  SetMString(m, nullptr);
  EXPECT_TRUE(m.empty());
  SetMString(m, "abc");
  EXPECT_EQ(m.str(), "abc");

  // Length 300: empty text, the next field is read from the length field.
  auto bytes = Hex("2C 01 00 00 AA BB");
  WireReader in(bytes.data(), bytes.size());
  MString bad("old");
  // A length over the limit yields empty text without consuming anything. pos stays 0, so the next
  // read gets the length 0x12C = 300 again.
  ASSERT_TRUE(bad.Deserialize(in));
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(in.pos(), 0u);
  EXPECT_EQ(in.U32(), 300u);

  struct Case { const char* hex; bool ok; std::string text; };
  const Case cases[] = {
      {"00 00 00 00 00", true, ""},
      {"03 00 00 00 41 42 43 00", true, "ABC"},
      {"FF FF FF FF", true, ""},           // negative: empty, not read
      {"03 00 00 00 41 42 43", false, ""}, // zero byte missing
      {"03 00 00 00 41", false, ""},
      {"03 00", false, ""},
  };
  // Only the cases that succeed have their text checked.
  for (const Case& c : cases) {
    auto b = Hex(c.hex);
    WireReader r(b.data(), b.size());
    MString s;
    EXPECT_EQ(s.Deserialize(r), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(s.str(), c.text) << c.hex;
    }
  }
}

TEST_F(MessageTable, OptionalArchiveNeedsTheExactMarker) {
  // A fourth field other than "COMPRESS": a plain put that ends after the name.
  auto plain = Cat(Cat(Hex("34 12 0A 00 00 00"), kName), Hex("08 00 00 00 43 4F 4D 50 52 45 53 58 00"));
  ReqPutFile put;
  WireReader in(plain.data(), plain.size());
  ASSERT_TRUE(put.Deserialize(in));
  EXPECT_TRUE(put.archive.empty());
  // The reader stops right after the name, at 6 bytes of sequence and size plus 12 of kName = 18.
  // The wrong marker is left unread.
  EXPECT_EQ(in.pos(), 6 + kName.size());
  // 2 id + 6 + 12 name = 20 bytes, with no archive part.
  EXPECT_EQ(put.GetSize(), static_cast<long>(8 + kName.size()));

  // "COMPRESS" with the archive name missing is short.
  auto cut = Cat(Cat(Hex("34 12 0A 00 00 00"), kName), Hex("08 00 00 00 43 4F 4D 50 52 45 53 53 00 05 00"));
  // The marker matches, but only two of the archive name's four length bytes remain, so the read
  // fails.
  ReqGetFile get;
  WireReader in2(cut.data(), cut.size());
  EXPECT_FALSE(get.Deserialize(in2));
}

TEST_F(MessageTable, ChannelRequestsDefaultTheMissingName) {
  // local "/home/qk/data.txt", terminal "" -> "data.txt"
  auto put_bytes = Cat(Hex("11 00 00 00 2F 68 6F 6D 65 2F 71 6B 2F 64 61 74 61 2E 74 78 74 00"), Hex("00 00 00 00 00"));
  MacPutFile put;
  WireReader in(put_bytes.data(), put_bytes.size());
  ASSERT_TRUE(put.Deserialize(in));
  // An empty terminal name is replaced by the last path component of the local name.
  EXPECT_EQ(put.terminal_name.str(), "data.txt");

  auto get_bytes = Cat(Hex("00 00 00 00 00"), kName);  // local "", terminal "2:A.TXT"
  MacGetFile get;
  WireReader in2(get_bytes.data(), get_bytes.size());
  ASSERT_TRUE(get.Deserialize(in2));
  // An empty local name is replaced by the part of the terminal name after the colon.
  EXPECT_EQ(get.local_name.str(), "A.TXT");
}

TEST_F(MessageTable, ParameterBlocksAboveTheLimitAreRefused) {
  ReqPutParam p;
  // 2 id + 2 sequence + 2 length + 256 block bytes = 262, matching the u16 length seen in the
  // golden 03 00.
  EXPECT_EQ(p.GetSize(), 262) << "256 bytes by default";
  std::vector<uint8_t> big(257, 1);
  // 257 bytes are refused, and the length keeps its earlier value of 256.
  EXPECT_FALSE(p.SetBlock(big.data(), big.size()));
  EXPECT_EQ(p.length, 256);

  // 01 01 is 257 in little-endian, one over the limit, so it is refused even though every byte is
  // present.
  auto wire = Hex("34 12 01 01");  // length 257
  wire.resize(4 + 257, 0x55);
  WireReader in(wire.data(), wire.size());
  ReqPutParam received;
  EXPECT_FALSE(received.Deserialize(in));

  p.length = 300;  // set behind the setter's back: refused when written
  std::vector<uint8_t> buf(400);
  // An over-long length returns QKCOMM_INCOMPLETE, not the 0 of a buffer with too little room.
  EXPECT_EQ(p.Serialize(buf.data(), 400), QKCOMM_INCOMPLETE);
}

TEST_F(MessageTable, DefaultsAndDumps) {
  ResCommon r(nullptr, QKCOMM_TIMEOUT);
  // The id is printed in hex without leading zeros, followed by the result's name.
  EXPECT_EQ(r.Dump(), "M[0x1]ret=:TIMEOUT:");
  ResFindFile f;
  f.count = 3;
  // 10245 bytes are dumped as 10KB: whole KiB, with the remainder dropped.
  f.free_bytes = 10 * 1024 + 5;
  EXPECT_EQ(f.Dump(), "M[0x81]num=3,emptySize=10KB");
  ReqRemoveFile rm;
  rm.name.Set("2:X.TXT");
  EXPECT_EQ(rm.Dump(), "M[0x92]\"2:X.TXT\"");
  EXPECT_EQ(ResGetFile().result, QKCOMM_INVALID_VALUE);
  EXPECT_EQ(ReqFindFile().drive, 2);
  EXPECT_EQ(ReqDiscovery2().GetDiscoveryKind(), DISCOVERY_REQUEST_VERSION);
  ReqConnect c;
  EXPECT_TRUE(c.SetProtocolVersion(256));
  EXPECT_FALSE(c.SetProtocolVersion(300));
  EXPECT_EQ(c.GetProtocolVersion(), 256);
  EXPECT_EQ(c.NotifyCode(), 4);
  EXPECT_EQ(ReqDisconnect().NotifyCode(), 5);
  EXPECT_EQ(ConDisconnect().NotifyCode(), 9);
  EXPECT_EQ(ReqFindFile().NotifyCode(), 8);
  EXPECT_EQ(ReqInitializeHT().NotifyCode(), 7);

  // The default answer check: a ResCommon's result, anything else OTHER.
  ReqInitializeHT req;
  ResCommon ok(&req, QKCOMM_BIGDATA);
  ResFindFile other;
  // Any ResCommon's result is passed through as it is. Any other class, or null, gives
  // QKCOMM_OTHER.
  EXPECT_EQ(req.CheckResponse(&ok), QKCOMM_BIGDATA);
  EXPECT_EQ(req.CheckResponse(&other), QKCOMM_OTHER);
  EXPECT_EQ(req.CheckResponse(nullptr), QKCOMM_OTHER);
}

}  // namespace
