// What a proxy puts into its host's channel: each request as its message
// followed by the u32 time-out, recorded by a fake host.
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/proxy/comm_proxy.h"
#include "commhost/tests/host_test_util.h"

namespace {

using hosttest::HostTest;
using hosttest::Port;

// Reads the whole file as bytes; a missing file gives an empty vector.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian: bytes 09 00 00 00 give 9.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

class RequestFormatTest : public HostTest {
 protected:
  // Every test here uses fake hosts that write what they take from the channel into queue.bin.
  void SetUp() override {
    HostTest::SetUp();
    UseFakeHosts();
    out_ = data_.path() + "/queue.bin";
    ::setenv("QK_FAKE_HOST_OUT", out_.c_str(), 1);
  }

  // Parses one recorded file request; returns its time-out word.
  uint32_t TakeFileRequest(std::size_t* at, uint16_t id, MacFileRequest* req) {
    // A record is a little-endian u16 message id, the serialized message and a u32 time-out; `at`
    // is moved past all three.
    std::vector<uint8_t> b = ReadBytes(out_);
    EXPECT_LT(*at + 2, b.size());
    // At least three bytes must remain from `at`; otherwise 0xFFFFFFFF stands for a missing
    // record.
    if (*at + 2 >= b.size()) return 0xFFFFFFFF;
    EXPECT_EQ(b[*at] | (b[*at + 1] << 8), id);
    WireReader in(b.data() + *at + 2, b.size() - *at - 2);
    EXPECT_TRUE(req->Deserialize(in));
    *at += 2 + in.pos();
    uint32_t t = U32(b.data() + *at);
    *at += 4;
    return t;
  }

  std::string out_;
};

TEST_F(RequestFormatTest, PutAndGetTimeOutsArchivesAndLogNames) {
  ::setenv("QK_FAKE_HOST_MODE", "record", 1);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);

  ASSERT_EQ(proxy.PutFile("/pc/a.txt", "2:A.TXT", 1050), QKCOMM_OK);
  ASSERT_EQ(proxy.PutFile("/pc/a.txt", "2:A.TXT", 1000), QKCOMM_OK);
  ASSERT_EQ(proxy.PutFile("/pc/a.txt", "2:A.TXT", 1200), QKCOMM_OK);
  ASSERT_EQ(proxy.PutFile("/pc/a.txt", "2:A.TXT", 7), QKCOMM_OK);
  ASSERT_EQ(proxy.GetFile("3:LOG.TXT", "/pc/in/z.txt", 1099), QKCOMM_OK);
  ASSERT_EQ(proxy.GetFile("4:LOG.TXT", "w.txt", 5), QKCOMM_OK);
  ASSERT_EQ(proxy.GetFile("2:B.TXT", nullptr, 5), QKCOMM_OK);

  std::size_t at = 0;
  // Thread id and tick count as signed "%08d" fields.
  const std::string fields = "_(-[0-9]{7,}|[0-9]{8,})_(-[0-9]{7,}|[0-9]{8,})\\.zip";
  const std::regex put_name("_tmp_Put" + fields);
  struct PutCase {
    uint32_t t;
    bool archive;
  } puts[] = {{50, true}, {0, false}, {200, false}, {7, false}};
  // The recorded time-outs: 1050 becomes 50 with an archive name, 1000 becomes 0 and 1200 becomes
  // 200 with none, and 7 stays 7.
  for (const PutCase& c : puts) {
    MacPutFile put;
    EXPECT_EQ(TakeFileRequest(&at, MSG_MAC_PUT_FILE, &put), c.t);
    EXPECT_EQ(put.local_name.str(), "/pc/a.txt");
    EXPECT_EQ(put.terminal_name.str(), "2:A.TXT");
    if (c.archive) {
      EXPECT_TRUE(std::regex_match(put.archive.str(), put_name)) << put.archive.str();
    } else {
      EXPECT_EQ(put.archive.str(), "");
    }
  }
  MacGetFile get;
  // A time-out of 1099 is recorded as 99, and this request carries a "_tmp_Get" archive name.
  EXPECT_EQ(TakeFileRequest(&at, MSG_MAC_GET_FILE, &get), 99u);
  EXPECT_EQ(get.terminal_name.str(), "3:LOG.TXT");
  // The log-drive prefix goes before the file-name part only.
  EXPECT_EQ(get.local_name.str(), "/pc/in/_l0gfile_z.txt");
  EXPECT_TRUE(std::regex_match(get.archive.str(), std::regex("_tmp_Get" + fields)));
  MacGetFile get4;
  EXPECT_EQ(TakeFileRequest(&at, MSG_MAC_GET_FILE, &get4), 5u);
  EXPECT_EQ(get4.local_name.str(), "_l4gfile_w.txt");
  MacGetFile plain;
  TakeFileRequest(&at, MSG_MAC_GET_FILE, &plain);
  EXPECT_EQ(plain.terminal_name.str(), "2:B.TXT");
  // Every byte the host recorded has been read, so there was no further request.
  EXPECT_EQ(ReadBytes(out_).size(), at);
}

// The terminal receives this name: signed, zero-padded to eight digits.
TEST(TempArchiveNameTest, SignedEightDigitFields) {
  EXPECT_EQ(TempArchiveName("Put", 1234, 56), "_tmp_Put_00001234_00000056.zip");
  EXPECT_EQ(TempArchiveName("Get", 7, 123456789), "_tmp_Get_00000007_123456789.zip");
  // 0x80000001 read as a signed 32-bit value is -2147483647.
  EXPECT_EQ(TempArchiveName("Put", 42, 0x80000001u), "_tmp_Put_00000042_-2147483647.zip");
  // 0xFFFFFFFF is -1, and "%08d" pads it to eight characters counting the sign: "-0000001".
  EXPECT_EQ(TempArchiveName("Get", 42, 0xFFFFFFFFu), "_tmp_Get_00000042_-0000001.zip");
}

TEST_F(RequestFormatTest, RequestThatDoesNotFitIsTakenOutAgain) {
  ::setenv("QK_FAKE_HOST_MODE", "hoard", 1);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  param.notify_window = 1;  // asynchronous: nothing waits for the host
  CommProxy proxy(&info, &param);
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  uint8_t block[1024];
  // The block's bytes run 0 to 255 and then repeat.
  for (int i = 0; i < 1024; ++i) block[i] = static_cast<uint8_t>(i);
  // The Param (536 bytes) and three 1032-byte requests with their time-outs
  // fit into the 4096 bytes of queue A; the fourth does not.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy.SendData(i, block, 9), QKCOMM_WOULDBLOCK);
  // 536 plus three times 1036 is 3644 bytes; a fourth request would reach 4680, beyond 4096, so it
  // is taken out again and the call gives QKCOMM_NETDOWN.
  EXPECT_EQ(proxy.SendData(3, block, 9), QKCOMM_NETDOWN);
  // The remove request still fits after the fourth send was taken out.
  EXPECT_EQ(proxy.RemoveFile("2:R.TXT", 4), QKCOMM_WOULDBLOCK);
  EXPECT_EQ(proxy.TerminateApp(3), QKCOMM_OK);

  std::vector<uint8_t> b = ReadBytes(out_);
  // The first 536 bytes are the Param that the proxy writes before any request.
  std::size_t at = 536;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_GE(b.size(), at + 1036);
    ReqSendData data;
    // The 1030 bytes are the 1032-byte request minus its 2-byte id.
    WireReader in(b.data() + at + 2, 1030);
    ASSERT_TRUE(data.Deserialize(in));
    EXPECT_EQ(data.value, i);
    at += 1032;
    EXPECT_EQ(U32(b.data() + at), 9u);
    at += 4;
  }
  // Nothing of the fourth: the remove request follows at once.
  ASSERT_GE(b.size(), at + 2);
  EXPECT_EQ(b[at] | (b[at + 1] << 8), MSG_REQ_REMOVE_FILE);
  ReqRemoveFile rm;
  WireReader in(b.data() + at + 2, b.size() - at - 2);
  ASSERT_TRUE(rm.Deserialize(in));
  EXPECT_EQ(rm.name.str(), "2:R.TXT");
  // GetSize counts the 2-byte id as well, since `at` still points at the id.
  at += static_cast<std::size_t>(rm.GetSize());
  EXPECT_EQ(U32(b.data() + at), 4u);
  // The file ends right after the remove request's time-out of 4.
  EXPECT_EQ(b.size(), at + 4);
}

}  // namespace
