/*
 * Tests how ML_Factory turns a terminal record into a transport, using Probe so that each build,
 * Finalizer call and destruction is counted. A ScopedMaker ties MakeProbe to a port kind; Create
 * then returns a transport or null, and Release finalizes it. COM, USB and MODEM share one slot
 * per CommContext: while it holds a transport, further serial Creates return null, and Release
 * finalizes without destroying. RF transports are separate heap objects that are destroyed on
 * release, and the memory kind builds only from a QKCOMM_ChannelInfo.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/transport/ml_factory.h"

namespace {

// A transport that records what happened to it (transports are made and
// released on several threads).
struct Probe : MiddleLayer {
  // The counters are static because Release destroys the instances, so the counts must outlive
  // them.
  static inline std::atomic<int> finalized{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::mutex mu;
  // A std::string cannot be atomic, so mu guards it; last_port is atomic and needs no lock.
  static inline std::string last_channel;  // guarded by mu
  static inline std::atomic<uint16_t> last_port{0};
  ~Probe() override { ++destroyed; }
  void Finalizer() override { ++finalized; }
  void Reset() override {}
  long Connect(long) override { return 0; }
  long Sniff(long) override { return 0; }
  long IsConnect() override { return 0; }
  long Disconnect(long) override { return ml_code::kNoLink; }
  long Recv(char*, long, long) override { return ml_code::kTimeout; }
  long Send(const char*, long n, long) override { return n; }
  long HasRecvData() override { return 0; }
  void Cancel() override {}
  uint16_t GetMaxSendSize() override { return 2048; }
  uint16_t GetExpectedBaudRate() override { return 15; }
  long PreConnect(uint16_t*, _HTVersionInfo&, discovery_flg_t, unsigned long) override {
    return ml_code::kTimeout;
  }
  long PreConnect(uint16_t*, int, unsigned long) override { return ml_code::kTimeout; }
  long PreSniff() override { return ml_code::kTimeout; }
  // Only the fixture's SetUp calls this; the MlFactoryContexts test runs without a reset.
  static void Clear() {
    finalized = 0;
    destroyed = 0;
    std::lock_guard<std::mutex> lock(mu);
    last_channel.clear();
    last_port = 0;
  }
  static std::string LastChannel() {
    std::lock_guard<std::mutex> lock(mu);
    return last_channel;
  }
};

// Reached from two threads at once in the contexts test, so the channel text is copied under
// Probe::mu.
std::unique_ptr<MiddleLayer> MakeProbe(const QKCOMM_ChannelInfo& info) {
  {
    std::lock_guard<std::mutex> lock(Probe::mu);
    Probe::last_channel = GetText(info.channel);
  }
  Probe::last_port = info.info.port;
  return std::make_unique<Probe>();
}

// Defaults to port 3 so that a test passing port 7 can tell its own build from another.
QKCOMM_HTInfo Info(uint16_t kind, uint16_t port = 3) {
  QKCOMM_HTInfo i{};
  i.id = kAnyTerminalId;
  i.kind = kind;
  i.port = port;
  SetText(i.ipaddr, "127.0.0.1");
  return i;
}

class MlFactory : public ::testing::Test {
 protected:
  void SetUp() override { Probe::Clear(); }
  CommContext ctx_;
  // Declared after ctx_, so the scope is built after the context and ended before the context is
  // destroyed.
  CommContext::Scope scope_{ctx_};
};

TEST_F(MlFactory, KindsWithoutTransportGiveNull) {
  // Kinds 0 and 13 lie outside the 1..12 range; 7 and 12 fall inside it but have no transport.
  for (uint16_t kind : {0, 7, 12, 13, 0xFFFF}) {
    QKCOMM_HTInfo i = Info(kind);
    EXPECT_EQ(ML_Factory::Create(&i), nullptr) << kind;
  }
  EXPECT_EQ(ML_Factory::Create(static_cast<const QKCOMM_HTInfo*>(nullptr)), nullptr);
  ML_Factory::Release(nullptr);  // harmless
}

TEST_F(MlFactory, SerialKindsShareOneStaticSlot) {
  ML_Factory::ScopedMaker m1(QKPORT_COM, MakeProbe);
  ML_Factory::ScopedMaker m2(QKPORT_USB, MakeProbe);
  ML_Factory::ScopedMaker m6(QKPORT_MODEM, MakeProbe);
  // Example: COM builds with port 7; COM, USB and MODEM then all get null; Release finalizes it
  // and frees the slot for USB.
  for (uint16_t first : {QKPORT_COM, QKPORT_USB, QKPORT_MODEM}) {
    QKCOMM_HTInfo a = Info(first, 7);
    MiddleLayer* ml = ML_Factory::Create(&a);
    ASSERT_NE(ml, nullptr);
    EXPECT_EQ(Probe::last_port, 7);
    EXPECT_TRUE(ML_Factory::StaticSlotInUse());
    for (uint16_t second : {QKPORT_COM, QKPORT_USB, QKPORT_MODEM}) {
      QKCOMM_HTInfo b = Info(second);
      EXPECT_EQ(ML_Factory::Create(&b), nullptr) << first << " then " << second;
    }
    int destroyed = Probe::destroyed;
    ML_Factory::Release(ml);
    EXPECT_EQ(Probe::destroyed, destroyed) << "the static transport stays in its slot";
    EXPECT_FALSE(ML_Factory::StaticSlotInUse());
  }
  // One Finalizer call for each of the three loop passes; destroyed stays unchanged because the
  // slot keeps its object.
  EXPECT_EQ(Probe::finalized, 3);
  // After a release the slot builds a new transport in place of the old one.
  QKCOMM_HTInfo a = Info(QKPORT_COM);
  MiddleLayer* ml = ML_Factory::Create(&a);
  ASSERT_NE(ml, nullptr);
  ML_Factory::Release(ml);
}

TEST_F(MlFactory, HeapKindsAreIndependentAndFreedOnRelease) {
  ML_Factory::ScopedMaker m(QKPORT_RF, MakeProbe);
  QKCOMM_HTInfo i = Info(QKPORT_RF);
  MiddleLayer* a = ML_Factory::Create(&i);
  MiddleLayer* b = ML_Factory::Create(&i);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Heap kinds never take the serial slot, so two builds give two distinct objects.
  EXPECT_NE(a, b);
  EXPECT_FALSE(ML_Factory::StaticSlotInUse());
  ML_Factory::Release(a);
  ML_Factory::Release(b);
  EXPECT_EQ(Probe::finalized, 2);
  EXPECT_EQ(Probe::destroyed, 2);
}

TEST_F(MlFactory, SharedMemoryNeedsItsChannelRecord) {
  ML_Factory::ScopedMaker m(QKPORT_MEMORY, MakeProbe);
  QKCOMM_HTInfo plain = Info(QKPORT_MEMORY);
  EXPECT_EQ(ML_Factory::Create(&plain), nullptr);

  QKCOMM_ChannelInfo c{};
  c.info = plain;
  // GetText stops one byte short of the field, so an unterminated channel reads as 63 characters.
  std::memset(c.channel, 'C', sizeof c.channel);  // unterminated: cut at 63
  MiddleLayer* ml = ML_Factory::Create(&c);
  ASSERT_NE(ml, nullptr);
  EXPECT_EQ(Probe::LastChannel(), std::string(63, 'C'));
  ML_Factory::Release(ml);
}

TEST_F(MlFactory, EveryKindBuildsOrRefusesAndReleasesCleanly) {
  // Building a transport opens nothing; each line gives a transport or null.
  for (uint16_t kind = 1; kind <= 12; ++kind) {
    QKCOMM_HTInfo i = Info(kind);
    MiddleLayer* ml = ML_Factory::Create(&i);
    if (ml != nullptr) ML_Factory::Release(ml);
  }
  EXPECT_FALSE(ML_Factory::StaticSlotInUse());
}

TEST(MlFactoryContexts, EachContextHasItsOwnSerialSlot) {
  ML_Factory::ScopedMaker m(QKPORT_COM, MakeProbe);
  CommContext a, b;
  QKCOMM_HTInfo i = Info(QKPORT_COM);
  MiddleLayer* ma = nullptr;
  MiddleLayer* mb = nullptr;
  // Each thread enters its own context, so both serial builds succeed even though they run at the
  // same time.
  std::thread ta([&] { CommContext::Scope s(a); ma = ML_Factory::Create(&i); });
  std::thread tb([&] { CommContext::Scope s(b); mb = ML_Factory::Create(&i); });
  ta.join();
  tb.join();
  ASSERT_NE(ma, nullptr);
  ASSERT_NE(mb, nullptr);
  EXPECT_NE(ma, mb);
  // Release works from any thread and finds the right slot.
  ML_Factory::Release(ma);
  ML_Factory::Release(mb);
  // The main thread enters a so that it can check the slot that ma held, after that transport was
  // released.
  CommContext::Scope s(a);
  EXPECT_FALSE(ML_Factory::StaticSlotInUse());
}

}  // namespace
