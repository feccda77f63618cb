#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commapi/api_library.h"
#include "commapi/qkcomm.h"
#include "commapi/tests/fake_proxy.h"
#include "commcore/transport/ml_tcp_driver.h"

namespace qk::api {
namespace {

// A process that ends with a listening kind-11 handle still open: its accept
// thread is stopped and joined and its proxy destroyed on the way out.
TEST(LibraryExit, OpenHandlesAndAcceptThreadsEndWithTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(20);
    int out = fds[1];
    tcp::SocketDriver::Current().SetAnyAddress("127.0.0.1");
    Library::Get().SetProxyFactory([out](const QKCOMM_HTInfo& i, const QKCOMM_Param& p) {
      auto f = std::make_shared<testing::FakeProxy>(i, p);
      f->result = QKCOMM_OK;
      f->on_destroy = [out] { (void)!::write(out, "d", 1); };
      return f;
    });
    QKCOMM_HTInfo info{};
    info.kind = QKPORT_RFSV;
    info.port = 0;  // any free port
    std::strcpy(info.ipaddr, "127.0.0.2");
    QKCOMM_Param param{};
    QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
    if (h == 0 || qkcommListen(h) != QKCOMM_OK) std::_Exit(3);
    if (!Library::Get().handles().FindListenPort(0)) std::_Exit(4);
    std::exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);  // the proxy was destroyed at exit
  EXPECT_EQ(c, 'd');
  ::close(fds[0]);
}

}  // namespace
}  // namespace qk::api
