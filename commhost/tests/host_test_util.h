#pragma once
// Shared set-up of the host tests: names of their own for the shared
// objects, a data folder, and where the host programs are started from.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commcore/proxy/comm_proxy.h"
#include "platform/shared_memory.h"
#include "platform/tempfile.h"

namespace hosttest {

// How long a host that is expected to start (and connect on loopback) may
// take: a loaded machine starts the sanitizer-built hosts slowly, and a good
// start returns at once.
inline constexpr unsigned long kHostStartSeconds = 30;

inline std::string BinDir() {
  const char* d = std::getenv("QK_TEST_BIN_DIR");
  return d ? d : "";
}

// Every test gets its own IPC names and data folder; children inherit them.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string prefix = std::string("ht") + std::to_string(::getpid()) + "_" + info->name() + "_";
    ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
    ::setenv("QK_DATA_DIR", data_.path().c_str(), 1);
    ::unsetenv("QK_FAKE_HOST_MODE");
    CommProxy::SetProgramFolder(BinDir());
  }
  void TearDown() override {
    CommProxy::SetProgramFolder("");
    CommProxy::SetCloseAnswerLimitForTest(0);
  }

  // A program folder whose client and server hosts are the fake host.
  void UseFakeHosts() {
    for (const char* name : {kClientHostProgram, kServerHostProgram}) {
      std::string link = progs_.path() + "/" + name;
      ASSERT_EQ(::symlink(QK_FAKE_HOST, link.c_str()), 0);
    }
    CommProxy::SetProgramFolder(progs_.path());
  }

  qk::ScopedTempDir data_{"qkhostdata"};
  qk::ScopedTempDir progs_{"qkhostbin"};
};

// The shared-memory objects of this test's IPC prefix now in /dev/shm
// (channels, channel mutexes, status blocks).
inline std::vector<std::string> ShmObjectsOfTest() {
  const std::string stem = qk::SharedMemory::ObjectName("").substr(1);
  std::vector<std::string> found;
  if (DIR* d = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).substr(0, stem.size()) == stem) found.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

inline QKCOMM_HTInfo Port(uint16_t kind, uint16_t port, const char* address = "") {
  QKCOMM_HTInfo info{};
  info.id = 0xFFFF;
  info.kind = kind;
  info.port = port;
  SetText(info.ipaddr, address);
  return info;
}

}  // namespace hosttest
