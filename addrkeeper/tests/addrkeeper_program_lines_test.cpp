// What the real Addrkeeper program prints on stderr when it refuses its
// arguments, cannot open a port, or starts serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "addrkeeper/start_messages.h"
#include "addrkeeper/udp_socket.h"
#include "platform/tempfile.h"
#include "platform/testing/child_program.h"
#include "platform/testing/loopback.h"

namespace addrkeeper {
namespace {

using qk::testing::ChildEnvironment;

class ProgramLines : public ::testing::Test {
 protected:
  // Only the data folder is made, not "_log", so the child traces nothing. The result of mkdir is
  // not checked.
  void SetUp() override { ::mkdir(data_.c_str(), 0755); }
  ChildEnvironment Env() const {
    // The registry root and data folder lie inside the temporary directory, so any settings a
    // start writes appear under "reg", which the refusal test checks is absent.
    return {{"QK_REGISTRY_ROOT=" + dir_.path() + "/reg", "QK_DATA_DIR=" + data_,
             "QK_ADDRKEEPER_BIND=127.0.0.1"},
            {"NOTIFY_SOCKET"}};
  }
  qk::ScopedTempDir dir_{"aklines"};
  const std::string data_ = dir_.path() + "/data";
  const std::string program_ = qk::testing::BuiltProgram("Addrkeeper");
};

TEST_F(ProgramLines, ARefusedArgumentIsNamedAndTheUsageFollows) {
  // Both -RP and -QP get this one port, so the last case meets the same-port refusal (101).
  const std::string port = std::to_string(qk::testing::FreeLoopbackPort(SOCK_DGRAM));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // A trailing non-digit gives 100, while an out-of-range value gives 199. A newline inside a
  // refused value is expected as '?', so the refusal stays on one line.
  const Case cases[] = {
      {{"--help"}, 199, "Addrkeeper: refused \"--help\": not an option"},
      // A value outside the rule is not taken; the option falls back to its
      // default and the value is refused as an option.
      {{"-RP", "0"}, 199, "Addrkeeper: refused \"0\": -RP takes a port from 1 to 65535"},
      {{"-RP", "70000"}, 199, "Addrkeeper: refused \"70000\": -RP takes a port from 1 to 65535"},
      {{"-dm", "-1"}, 199, "Addrkeeper: refused \"-1\": -DM takes a number of minutes, 0 or more"},
      {{"-RP", "65020x"},
       100,
       "Addrkeeper: refused \"65020x\": -RP takes a port from 1 to 65535, with nothing after it"},
      {{"-RP", "1", "2"}, 199, "Addrkeeper: refused \"2\": not an option"},
      {{"-OW"}, 199, "Addrkeeper: refused \"-OW\": -OW needs ENABLE or DISABLE after it"},
      {{"-OW", "YES"}, 199, "Addrkeeper: refused \"YES\": -OW takes ENABLE or DISABLE"},
      {{"-OW", "a\nb"}, 199, "Addrkeeper: refused \"a?b\": -OW takes ENABLE or DISABLE"},
      {{"-RP", port, "-QP", port},
       101,
       "Addrkeeper: the registration port (-RP) and the query port (-QP) are both " + port},
  };
  for (const Case& c : cases) {
    // A fresh child for each case: its first stderr line is the refusal, its second the usage, and
    // then it exits with the case's status.
    qk::testing::ChildProgram child(program_, c.args, Env());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.ReadErrorLine(), c.line) << c.args[0];
    const std::string usage = child.ReadErrorLine();
    EXPECT_EQ(child.Wait(), c.status) << c.args[0];
    EXPECT_EQ(usage, kUsage) << c.args[0];
    EXPECT_EQ(child.error_text(), "") << "two lines only";
  }
  for (const char* option : {"-RP <", "-QP <", "-DT <", "-DM <", "-OW ENABLE|DISABLE"}) {
    EXPECT_NE(std::string(kUsage).find(option), std::string::npos) << option;
  }
  struct stat st;
  EXPECT_NE(::stat((dir_.path() + "/reg").c_str(), &st), 0) << "a refused start writes nothing";
}

TEST_F(ProgramLines, APortInUseIsNamed) {
  CUDPSocket taken;
  // A result of 1 means a bound ephemeral port. `taken` keeps it bound for the whole test, so the
  // daemon cannot open it.
  ASSERT_EQ(taken.CreateSocket(0, "127.0.0.1"), 1);
  const std::string busy = std::to_string(taken.LocalPort());
  const std::string free_port = std::to_string(qk::testing::FreeLoopbackPort(SOCK_DGRAM));
  const qk::testing::ProgramResult r =
      qk::testing::RunProgram(program_, {"-RP", busy, "-QP", free_port}, Env());
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.first_error_line, "Addrkeeper: cannot open UDP port " + busy +
                                    " for registrations (in use, or not allowed)");
}

TEST_F(ProgramLines, AStartedServiceSaysOnceWhatItServes) {
  // The ports are picked free and cannot be held for the daemon, which
  // binds them without SO_REUSEADDR: when another program took one first,
  // the daemon says so and ends, and is started again on new picks.
  std::string rp, qp, line;
  std::unique_ptr<qk::testing::ChildProgram> child;
  // At most five starts; an attempt that draws two equal ports is skipped without starting a
  // child.
  for (int attempt = 0; attempt < 5; ++attempt) {
    rp = std::to_string(qk::testing::FreeLoopbackPort(SOCK_DGRAM));
    qp = std::to_string(qk::testing::FreeLoopbackPort(SOCK_DGRAM));
    if (rp == qp) continue;
    child = std::make_unique<qk::testing::ChildProgram>(program_, std::vector<std::string>{"-RP", rp, "-QP", qp},
                                                         Env());
    ASSERT_TRUE(child->started());
    line = child->ReadErrorLine();
    // rfind at position 0 is a prefix test: any other first line, the serving line included, ends
    // the retries.
    if (line.rfind("Addrkeeper: cannot open UDP port ", 0) != 0) break;
    // The child that could not bind is reaped before the next attempt.
    child->Wait();
  }
  // Fails only when every attempt drew equal ports and no child was started.
  ASSERT_TRUE(child);
  EXPECT_EQ(line, "Addrkeeper: registrations on UDP port " + rp + ", queries on UDP port " + qp +
                      ", table " + data_ + "//Table/IP-NicknameTable.xml");
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->error_text(), "") << "nothing more on a clean stop";
}

}  // namespace
}  // namespace addrkeeper
