/*
 * Exercises ServiceInstaller inside a scratch folder tree. QK_REGISTRY_ROOT redirects the
 * registry, a marker folder decides whether systemd counts as running, and a shell script at
 * config_.systemctl plays the systemctl role. The script appends each argument list to "calls" and
 * exits with the number in "status", or 0 when that file is absent. This lets tests check both the
 * order of commands and the handling of failures. Results are read through Message ids: install
 * gives 2 on success and 1 on refusal, and uninstall gives 4 on success and 3 on refusal.
 */
#include "bootmate/service_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "platform/tempfile.h"

namespace bootmate {
namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which
// Calls() relies on when systemctl was never run.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Any kind of entry counts, whether a file or a folder.
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The one key every install writes, whatever service name is given.
constexpr char kKey[] = "SOFTWARE\\ZORVANE\\Addrkeeper";

// A temp registry, unit folder and a fake systemctl that logs its arguments
// and exits with the status kept in a file.
class InstallerTest : public ::testing::Test {
 protected:
  // The registry variable is set before any Registry or ServiceInstaller is built. The results of
  // mkdir are ignored, and no "status" file is made, so the script exits 0 by default.
  void SetUp() override {
    root_ = dir_.path();
    ::setenv("QK_REGISTRY_ROOT", (root_ + "/reg").c_str(), 1);
    for (const char* d : {"/units", "/run-systemd", "/bin", "/data"}) ::mkdir((root_ + d).c_str(), 0755);
    config_.unit_folder = root_ + "/units";
    config_.systemd_marker = root_ + "/run-systemd";
    config_.systemctl = root_ + "/fake-systemctl";
    config_.program_folder = root_ + "/bin";
    config_.data_folder = root_ + "/data";
    // The script runs echo "$@" >> root/calls and then exits with the output of cat root/status,
    // falling back to echo 0 when that file is missing.
    std::ofstream(config_.systemctl) << "#!/bin/sh\necho \"$@\" >> " << root_
                                     << "/calls\nexit $(cat " << root_ << "/status 2>/dev/null || echo 0)\n";
    ::chmod(config_.systemctl.c_str(), 0755);
  }
  // Unset so that a later test does not point at this test's deleted folder.
  void TearDown() override { ::unsetenv("QK_REGISTRY_ROOT"); }
  std::string Calls() { return ReadFile(root_ + "/calls"); }
  // HKLM lives under the same reg folder that QK_REGISTRY_ROOT names.
  qk::reg::Registry Hklm() { return qk::reg::Registry(root_ + "/reg/HKLM"); }

  // Declared before root_, so it is built first and SetUp can read its path.
  qk::ScopedTempDir dir_{"bootmate"};
  std::string root_;
  InstallerConfig config_;
};

TEST_F(InstallerTest, InstallWritesValuesUnitAndEnablesIt) {
  ServiceInstaller inst(config_);
  Message m = inst.OnInstall("Addrkeeper");
  EXPECT_EQ(m.id, 2);
  EXPECT_EQ(m.icon, Icon::kInformation);

  const std::string f = root_ + "/data/";
  EXPECT_EQ(Hklm().ReadString(kKey, "Install Path"), f + "/");
  EXPECT_EQ(Hklm().ReadString(kKey, "XML Path"), f + "/Table/");
  EXPECT_EQ(Hklm().ReadString(kKey, "XSL Path"), f + "/Common/Style/");

  const std::string unit = ReadFile(root_ + "/units/Addrkeeper.service");
  EXPECT_NE(unit.find("\nDescription=QK Name-IP Address Resolver\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"" + root_ + "/bin/Addrkeeper\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
  // daemon-reload comes before enable, so systemd knows the new unit when it is enabled.
  EXPECT_EQ(Calls(), "daemon-reload\nenable Addrkeeper.service\n");

  // A second install fails, after writing the values again.
  ASSERT_TRUE(Hklm().WriteString(kKey, "XML Path", "changed"));
  m = inst.OnInstall("Addrkeeper");
  EXPECT_EQ(m.id, 1);
  EXPECT_EQ(m.icon, Icon::kExclamation);
  EXPECT_EQ(Hklm().ReadString(kKey, "XML Path"), f + "/Table/");
}

TEST_F(InstallerTest, OtherNamesAndBadNames) {
  ServiceInstaller inst(config_);
  EXPECT_EQ(inst.OnInstall("NameIp-2").id, 2);
  EXPECT_TRUE(Exists(root_ + "/units/NameIp-2.service"));
  EXPECT_NE(ReadFile(root_ + "/units/NameIp-2.service").find("/bin/Addrkeeper\""), std::string::npos);
  EXPECT_TRUE(Hklm().KeyExists(kKey)) << "the key is the same for any service name";

  for (const char* bad : {"", "../evil", "a b", "x/y", "a;b", "..", "name@x"}) {
    EXPECT_EQ(inst.OnInstall(bad).id, 1) << bad;
    EXPECT_EQ(inst.OnUninstall(bad).id, 3) << bad;
  }
  EXPECT_FALSE(Exists(root_ + "/evil.service"));
}

TEST_F(InstallerTest, FailuresLeaveNoHalfInstall) {
  // No registry: message 1 before any unit is written.
  ::setenv("QK_REGISTRY_ROOT", (root_ + "/calls-is-a-file/reg").c_str(), 1);
  // A regular file takes the place of the registry root's parent folder, so the registry cannot be
  // created and install fails before writing a unit.
  std::ofstream(root_ + "/calls-is-a-file") << "";
  ServiceInstaller inst(config_);
  EXPECT_EQ(inst.OnInstall("Addrkeeper").id, 1);
  EXPECT_FALSE(Exists(root_ + "/units/Addrkeeper.service"));
  ::setenv("QK_REGISTRY_ROOT", (root_ + "/reg").c_str(), 1);

  // systemctl refuses: the unit is taken back.
  std::ofstream(root_ + "/status") << "1";
  // The status file now holds 1, so the script exits 1, and the unit written just before is
  // removed.
  EXPECT_EQ(inst.OnInstall("Addrkeeper").id, 1);
  EXPECT_FALSE(Exists(root_ + "/units/Addrkeeper.service"));

  // A program path that would change the command line is refused.
  EXPECT_EQ(ServiceInstaller::UnitText("/opt/a\"b/Addrkeeper"), "");
  EXPECT_EQ(ServiceInstaller::UnitText("/opt/$HOME/Addrkeeper"), "");
  EXPECT_EQ(ServiceInstaller::UnitText("relative/Addrkeeper"), "");
  // A quote, a dollar sign or a relative path gives an empty text. A percent sign is doubled,
  // since systemd unit files treat % as the start of a specifier.
  EXPECT_NE(ServiceInstaller::UnitText("/opt/50%/Addrkeeper").find("ExecStart=\"/opt/50%%/Addrkeeper\""),
            std::string::npos);
}

TEST_F(InstallerTest, WithoutSystemdOnlyTheUnitIsWritten) {
  // The marker path does not exist, so systemd is treated as absent and systemctl is never run.
  config_.systemd_marker = root_ + "/no-such-folder";
  ServiceInstaller inst(config_);
  EXPECT_EQ(inst.OnInstall("Addrkeeper").id, 2);
  EXPECT_TRUE(Exists(root_ + "/units/Addrkeeper.service"));
  EXPECT_EQ(inst.OnUninstall("Addrkeeper").id, 4);
  EXPECT_FALSE(Exists(root_ + "/units/Addrkeeper.service"));
  EXPECT_EQ(Calls(), "");
}

TEST_F(InstallerTest, UninstallRemovesUnitAndKey) {
  ServiceInstaller inst(config_);
  ASSERT_EQ(inst.OnInstall("Addrkeeper").id, 2);
  std::ofstream(root_ + "/calls", std::ios::trunc) << "";

  Message m = inst.OnUninstall("Wrong");
  EXPECT_EQ(m.id, 3);
  EXPECT_EQ(m.icon, Icon::kExclamation);
  EXPECT_TRUE(Hklm().KeyExists(kKey)) << "the key stays when the service was not removed";

  // A unit this installer did not write is never deleted.
  std::ofstream(root_ + "/units/ssh.service") << "[Service]\nExecStart=/usr/sbin/sshd\n";
  // The ssh.service unit exists but was not written by this installer, so uninstall gives 3 and
  // the file stays.
  EXPECT_EQ(inst.OnUninstall("ssh").id, 3);
  EXPECT_TRUE(Exists(root_ + "/units/ssh.service"));

  m = inst.OnUninstall("Addrkeeper");
  EXPECT_EQ(m.id, 4);
  EXPECT_EQ(m.icon, Icon::kInformation);
  EXPECT_FALSE(Exists(root_ + "/units/Addrkeeper.service"));
  EXPECT_FALSE(Hklm().KeyExists(kKey));
  // Only the leaf key is removed, and its parent stays.
  EXPECT_TRUE(Hklm().KeyExists("SOFTWARE\\ZORVANE"));
  // The uninstall order reverses the install order: disable first, then daemon-reload.
  EXPECT_EQ(Calls(), "disable Addrkeeper.service\ndaemon-reload\n");
  EXPECT_EQ(inst.OnUninstall("Addrkeeper").id, 3) << "already uninstalled";
}

TEST(InstallerMessages, IdsAndIcons) {
  EXPECT_EQ(MessageById(1).icon, Icon::kExclamation);
  EXPECT_EQ(MessageById(3).icon, Icon::kExclamation);
  for (int id : {2, 4, 5}) EXPECT_EQ(MessageById(id).icon, Icon::kInformation);
  EXPECT_EQ(MessageById(4).text, "IPアドレス管理サービスのアンインストールを終了しました。");
  // Asking for id 0 returns a message whose id is 0.
  EXPECT_EQ(MessageById(0).id, 0);
}

}  // namespace
}  // namespace bootmate
