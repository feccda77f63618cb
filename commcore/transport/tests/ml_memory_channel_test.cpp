#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commcore/transport/ml_factory.h"
#include "commcore/transport/ml_memory.h"
#include "commcore/transport/qkcomm_param.h"
#include "platform/shared_memory.h"

namespace {

constexpr char kChannel[] = "C_QKLAN192.168.0.10_5000";

class MlMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "t" + std::to_string(::getpid()) + "_";
    ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  }
};

// A child that runs `body` and then waits to be killed; the parent gets its
// pid once body has run.
template <class F>
pid_t ChildThatStays(F body) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    char r = body() ? 1 : 0;
    if (::write(p[1], &r, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  char r = 0;
  if (::read(p[0], &r, 1) != 1 || r != 1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ::close(p[0]);
  return pid;
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A child that plays the host: its worker answers every request through
// `answer`. With `wake`, the worker sleeps until a request arrives;
// without, it polls the channel.
using Answer = void (*)(ML_Memory& channel, const char* request, long n);
pid_t AnsweringHost(bool wake, Answer answer) {
  return ChildThatStays([wake, answer] {
    static ML_Memory channel(kChannel);
    if (channel.Sniff(1) != 0) return false;
    std::thread([wake, answer] {
      char buf[4096];
      for (;;) {
        if (wake && !channel.WaitRecvData(600000)) continue;
        channel.Lock();
        long n = channel.Recv(buf, sizeof buf, 0);
        if (n > 0) answer(channel, buf, n);
        channel.Unlock();
      }
    }).detach();
    return true;
  });
}

TEST_F(MlMemory, RequestAndResultTravelBetweenTheTwoSides) {
  ML_Memory host(kChannel), proxy(kChannel);
  EXPECT_EQ(proxy.Connect(1), ml_code::kNotFound);  // the host has not made it yet
  ASSERT_EQ(host.Sniff(1), 0);
  ASSERT_EQ(proxy.Connect(1), 0);
  EXPECT_EQ(host.GetMaxSendSize(), 1024);
  EXPECT_EQ(proxy.GetMaxSendSize(), 4096);
  EXPECT_EQ(host.GetExpectedBaudRate(), 15);

  proxy.Lock();
  EXPECT_EQ(proxy.Send("\x20\x00request", 9, 0), 9);
  EXPECT_EQ(proxy.Send("\x1e\x00\x00\x00", 4, 0), 4);
  proxy.Unlock();
  EXPECT_TRUE(host.HasRecvData());
  EXPECT_FALSE(proxy.HasRecvData());

  char buf[64] = {};
  host.Lock();
  EXPECT_EQ(host.Recv(buf, 2, 0), 2);  // a partial read moves the rest forward
  EXPECT_EQ(std::memcmp(buf, "\x20\x00", 2), 0);
  EXPECT_EQ(host.Recv(buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::memcmp(buf, "request\x1e\x00\x00\x00", 11), 0);
  EXPECT_EQ(host.Send("\xEB\xFE\xFF\xFF", 4, 0), 4);  // -277 as i32
  host.Unlock();
  EXPECT_FALSE(host.HasRecvData());

  EXPECT_EQ(proxy.Recv(buf, 4, 1), 4);
  EXPECT_EQ(std::memcmp(buf, "\xEB\xFE\xFF\xFF", 4), 0);
  EXPECT_EQ(proxy.Recv(buf, 4, 0), 0);  // empty: one poll, then nothing

  EXPECT_EQ(proxy.Disconnect(1), 0);
  EXPECT_EQ(proxy.Disconnect(1), ml_code::kNoLink);
  EXPECT_EQ(proxy.Recv(buf, 4, 0), ml_code::kNoLink);
  EXPECT_EQ(proxy.Send(buf, 4, 0), ml_code::kNoLink);
  EXPECT_FALSE(proxy.IsConnect());
  EXPECT_TRUE(host.IsConnect());
}

TEST_F(MlMemory, QueueLimitsCutSendsShort) {
  ML_Memory host(kChannel), proxy(kChannel);
  ASSERT_EQ(host.Sniff(1), 0);
  ASSERT_EQ(proxy.Connect(1), 0);
  std::vector<char> big(4096, 'x');
  // 4092 message bytes and the 4-byte time-out fill queue A exactly.
  EXPECT_EQ(proxy.Send(big.data(), 4092, 0), 4092);
  EXPECT_EQ(proxy.Send("\x1e\0\0\0", 4, 0), 4);
  EXPECT_EQ(proxy.Send("y", 1, 0), 0);
  std::vector<char> in(8192);
  EXPECT_EQ(host.Recv(in.data(), 8192, 0), 4096);
  // One byte more: the time-out no longer fits.
  EXPECT_EQ(proxy.Send(big.data(), 4093, 0), 4093);
  EXPECT_EQ(proxy.Send("\x1e\0\0\0", 4, 0), 3);
  // A writer that fails half-way takes its bytes back out.
  uint32_t before = proxy.GetSendLength();
  EXPECT_EQ(before, 4096u);
  proxy.RestoreSendLength(0);
  EXPECT_FALSE(host.HasRecvData());
  // The host side holds at most 1024 bytes.
  EXPECT_EQ(host.Send(big.data(), 2000, 0), 1024);
}

TEST_F(MlMemory, BrokenLengthFieldNeverReachesOutsideTheQueue) {
  ML_Memory host(kChannel), proxy(kChannel);
  ASSERT_EQ(host.Sniff(1), 0);
  ASSERT_EQ(proxy.Connect(1), 0);
  auto raw = qk::SharedMemory::Open(kChannel, ML_Memory::kChannelSize);
  ASSERT_TRUE(raw);
  uint8_t* b = static_cast<uint8_t*>(raw->data());
  std::memset(b + ML_Memory::kQueueBLength, 0xFF, 4);  // "4 GiB waiting" in queue B
  std::vector<char> in(8192);
  EXPECT_EQ(proxy.Recv(in.data(), 8192, 0), 1024);
  EXPECT_EQ(host.Send("x", 1, 0), 1);
  std::memset(b + ML_Memory::kQueueBLength, 0xFF, 4);
  EXPECT_EQ(host.Send("x", 1, 0), 0);
}

TEST_F(MlMemory, RawLayoutOfTheChannel) {
  ML_Memory host(kChannel), proxy(kChannel);
  ASSERT_EQ(host.Sniff(1), 0);
  ASSERT_EQ(proxy.Connect(1), 0);
  proxy.Send("AB", 2, 0);
  host.Send("xyz", 3, 0);
  auto raw = qk::SharedMemory::Open(kChannel, ML_Memory::kChannelSize);
  ASSERT_TRUE(raw);
  const uint8_t* b = static_cast<const uint8_t*>(raw->data());
  EXPECT_EQ(std::memcmp(b + 0, "\x02\0\0\0AB", 6), 0);
  EXPECT_EQ(std::memcmp(b + 4100, "\x03\0\0\0xyz", 7), 0);
}

TEST_F(MlMemory, SecondHostIsRefusedUntilTheFirstDies) {
  pid_t first = ChildThatStays([] {
    static ML_Memory host(kChannel);
    return host.Sniff(1) == 0;
  });
  ASSERT_GT(first, 0);
  ML_Memory second(kChannel);
  EXPECT_EQ(second.Sniff(1), ml_code::kInUse);
  EXPECT_FALSE(second.IsConnect());
  Kill(first);
  EXPECT_EQ(second.Sniff(1), 0);
}

TEST_F(MlMemory, ChannelMutexOfDeadHolderDoesNotBlock) {
  ML_Memory host(kChannel);
  ASSERT_EQ(host.Sniff(1), 0);
  pid_t holder = ChildThatStays([] {
    static ML_Memory proxy(kChannel);
    if (proxy.Connect(1) != 0) return false;
    proxy.Lock();
    return true;
  });
  ASSERT_GT(holder, 0);
  Kill(holder);
  host.Lock();  // returns: the dead holder's mutex is taken over
  EXPECT_EQ(host.Send("k", 1, 0), 1);
  host.Unlock();
}

TEST_F(MlMemory, RequestsAndResultsBetweenProcesses) {
  // The child plays the host: it answers each request with its length.
  pid_t host = AnsweringHost(false, [](ML_Memory& channel, const char*, long n) {
    int32_t r = -static_cast<int32_t>(n);
    channel.Send(reinterpret_cast<const char*>(&r), 4, 0);
  });
  ASSERT_GT(host, 0);
  ML_Memory proxy(kChannel);
  ASSERT_EQ(proxy.Connect(1), 0);
  for (int len : {1, 100, 4096}) {
    std::vector<char> req(static_cast<size_t>(len), 'r');
    proxy.Lock();
    ASSERT_EQ(proxy.Send(req.data(), len, 0), len);
    proxy.Unlock();
    int32_t result = 0;
    ASSERT_EQ(proxy.Recv(reinterpret_cast<char*>(&result), 4, 5), 4);
    EXPECT_EQ(result, -len);
  }
  Kill(host);
}

TEST_F(MlMemory, AWaitForBytesEndsWithTheOtherProcessSend) {
  // The child plays the host and waits for requests without a poll
  // interval: each request wakes it, and its answer wakes the proxy.
  pid_t host = AnsweringHost(true, [](ML_Memory& channel, const char* request, long n) {
    channel.Send(request, n, 0);  // the request back
  });
  ASSERT_GT(host, 0);
  ML_Memory proxy(kChannel);
  ASSERT_EQ(proxy.Connect(1), 0);
  EXPECT_FALSE(proxy.WaitRecvData(0));  // nothing waits, no time to wait
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    const char req[4] = {'r', char('0' + i % 10), 'x', 'y'};
    proxy.Lock();
    ASSERT_EQ(proxy.Send(req, 4, 0), 4);
    proxy.Unlock();
    // Ten minutes at most each; woken, twenty round trips take far less.
    ASSERT_TRUE(proxy.WaitRecvData(600000));
    char back[4] = {};
    proxy.Lock();
    EXPECT_EQ(proxy.Recv(back, 4, 0), 4);
    proxy.Unlock();
    EXPECT_EQ(std::string(back, 4), std::string(req, 4));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  Kill(host);
}

TEST_F(MlMemory, FactoryBuildsTheChannelForKind8) {
  QKCOMM_ChannelInfo info{};
  info.info.kind = QKPORT_MEMORY;
  ASSERT_TRUE(SetText(info.channel, kChannel));
  MiddleLayer* ml = ML_Factory::Create(&info);
  ASSERT_NE(ml, nullptr);
  auto* mem = dynamic_cast<ML_Memory*>(ml);
  ASSERT_NE(mem, nullptr);
  EXPECT_STREQ(mem->GetName(), kChannel);
  EXPECT_EQ(ml->Sniff(1), 0);
  uint16_t id = 0xFFFF;
  _HTVersionInfo v{};
  EXPECT_EQ(ml->PreConnect(&id, v, DISCOVERY_CONNECT, 1), ml_code::kTimeout);
  EXPECT_EQ(ml->PreConnect(&id, 1, 1), ml_code::kTimeout);
  EXPECT_EQ(ml->PreSniff(), ml_code::kTimeout);
  ML_Factory::Release(ml);  // Finalizer disconnects; the channel is gone
  ML_Memory proxy(kChannel);
  EXPECT_EQ(proxy.Connect(1), ml_code::kNotFound);
}

TEST(QkcommParam, ByteLayout) {
  QKCOMM_Param p{};
  p.notify_window = 0x01020304;
  p.notify_message = 0x8001;
  ASSERT_TRUE(SetText(p.send_folder, "/home/u/send"));
  ASSERT_TRUE(SetText(p.recv_folder, "/home/u/recv"));
  EXPECT_FALSE(SetText(p.recv_folder, std::string(260, 'x')));  // refused, never cut
  p.progress_mode = 0x49000053;
  p.set_clock = -1;
  uint8_t b[QKCOMM_Param::kSize];
  EncodeRecord(p, b);
  EXPECT_EQ(std::memcmp(b, "\x04\x03\x02\x01\x01\x80\0\0", 8), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(b + 8), "/home/u/send");
  EXPECT_STREQ(reinterpret_cast<char*>(b + 268), "/home/u/recv");
  EXPECT_EQ(std::memcmp(b + 528, "\x53\0\0\x49\xff\xff\xff\xff", 8), 0);
  QKCOMM_Param q{};
  std::memset(b + 8, 'z', 260);  // an unterminated folder stays inside its field
  DecodeRecord(b, q);
  EXPECT_EQ(q.notify_window, p.notify_window);
  EXPECT_EQ(q.progress_mode, p.progress_mode);
  EXPECT_EQ(q.set_clock, -1);
  EXPECT_EQ(GetText(q.send_folder), std::string(259, 'z'));
  EXPECT_EQ(GetText(q.recv_folder), "/home/u/recv");
}

}  // namespace
