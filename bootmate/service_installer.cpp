/*
 * Installs and removes the Name-IP daemon as a systemd unit for the installer dialog. OnInstall
 * writes the three path values into the service's registry key, then creates the unit file
 * exclusively and, when systemd runs, reloads systemd and enables the unit. OnUninstall deletes
 * only a unit that carries the owner line, disabling it first, and then deletes the registry key.
 * The steps report a bool or an errno, and the two handlers turn the outcome into a message id
 * with its matching icon.
 */
#include "bootmate/service_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "addrkeeper/registry_access.h"
#include "addrkeeper/service_config.h"
#include "addrkeeper/service_log.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace bootmate {

const char kDialogTitle[] = "IPアドレス管理サービス インストーラ";
const char kServiceNameLabel[] = "サービス名";
const char kInstallButton[] = "インストール";
const char kUninstallButton[] = "アンインストール";
const char kDefaultServiceName[] = "Addrkeeper";
const char kServiceDisplayName[] = "QK Name-IP Address Resolver";
const char kServiceDescription[] = "QKシリーズの端末名とIPアドレスの対応を管理します。";

namespace {

// Joined to program_folder by InstallService to form the absolute ExecStart path.
constexpr char kProgramName[] = "Addrkeeper";
// Marks the units this installer wrote; no other unit is ever deleted.
constexpr char kOwnerLine[] = "X-QK-Installer=Bootmate";
// Each systemctl run may take 30 s; one that has not ended by then counts as failed.
constexpr int kSystemctlTimeoutMs = 30000;

// Indexed by message id; entry 0 is an empty placeholder, so ids 1 to 5 map directly.
const char* const kMessages[] = {
    "",
    "IPアドレス管理サービスのインストールに失敗しました。\n\n以下のような原因が考えられます。\n"
    "・既に同名のサービスがインストールされている。\n・インストールするための権限がない。\n"
    "ご使用のPCの管理者にご確認ください。",
    "IPアドレス管理サービスのインストールが終了しました。\nIPアドレス管理サービスを開始してください。\n\n"
    "お使いのPCでセキュリティソフト（Windows標準の”Windowsファイアウォール”を含む）による"
    "パケットフィルタリングを実施している場合、\n"
    "IPアドレス管理サービスが使用するポート（初回起動時 65020, 65021） のフィルタリングを解除してください。",
    "IPアドレス管理サービスのアンインストールに失敗しました。\n\n以下のような原因が考えられます。\n"
    "・誤ったサービス名を指定している。\n・既にアンインストールされている。\n"
    "・アンインストールするための権限がない。\nご使用のPCの管理者にご確認ください。",
    "IPアドレス管理サービスのアンインストールを終了しました。",
    "IPアドレス管理ソフトをアンインストールします。\nIPアドレス管理サービスが起動中の場合は、停止してください。",
};
// Parallel to kMessages: kIcons[id] is the icon of message id.
const Icon kIcons[] = {Icon::kInformation, Icon::kExclamation, Icon::kInformation,
                       Icon::kExclamation, Icon::kInformation, Icon::kInformation};

// An unset variable gives an empty string, which Default treats like an unset unit folder.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Message MessageById(int id) {
  // Any id outside 1 to 5, including 0, yields an empty Message with id 0.
  if (id < 1 || id > 5) return Message{};
  return Message{id, kIcons[id], kMessages[id]};
}

InstallerConfig InstallerConfig::Default() {
  InstallerConfig c;
  c.unit_folder = Env("QK_SYSTEMD_UNIT_DIR");
  if (c.unit_folder.empty()) c.unit_folder = "/etc/systemd/system";
  c.program_folder = qk::paths::ProgramFolder();
  c.data_folder = qk::paths::DataFolder();
  return c;
}

ServiceInstaller::ServiceInstaller(InstallerConfig config) : config_(std::move(config)) {}

bool ServiceInstaller::IsValidServiceName(const std::string& name) {
  // The 248-byte limit leaves room for ".service": 247 bytes plus 8 gives 255.
  if (name.empty() || name.size() >= 248 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ServiceInstaller::UnitPath(const std::string& service_name) const {
  return qk::paths::Join(config_.unit_folder, service_name + ".service");
}

std::string ServiceInstaller::UnitText(const std::string& program_path) {
  // A relative or empty path is refused, since ExecStart needs an absolute program path.
  if (program_path.empty() || program_path.front() != '/') return "";
  std::string quoted = "\"";
  for (unsigned char c : program_path) {
    // Quotes, backslashes, '$' and control bytes would change the command
    // line systemd builds; such a path is refused.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '$') return "";
    // For example "/opt/a%b" becomes "/opt/a%%b" inside the quotes, so systemd reads a literal
    // '%'.
    if (c == '%') quoted += '%';  // a specifier sign, doubled
    quoted += char(c);
  }
  quoted += '"';
  std::string t;
  t += "# ";
  t += kServiceDescription;
  t += "\n[Unit]\nDescription=";
  t += kServiceDisplayName;
  t += "\nAfter=network.target\n";
  t += kOwnerLine;
  // kOwnerLine sits on its own line, between newlines, which is the exact pattern
  // DeleteNameIpService looks for.
  t += "\n\n[Service]\nType=notify\nExecStart=" + quoted + "\n\n[Install]\nWantedBy=multi-user.target\n";
  return t;
}

bool ServiceInstaller::SystemdRuns() const {
  struct stat st;
  return ::stat(config_.systemd_marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ServiceInstaller::Systemctl(const char* verb, const std::string& unit) const {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return false;
  // With no unit, the argument list ends after the verb, as daemon-reload needs.
  const char* argv[] = {config_.systemctl.c_str(), verb, unit.empty() ? nullptr : unit.c_str(), nullptr};
  int status = -1;
  bool ended = addrkeeper::RunWithOutputTo(devnull, argv, kSystemctlTimeoutMs, &status);
  ::close(devnull);
  return ended && status == 0;
}

bool ServiceInstaller::WriteSettings() {
  addrkeeper::CRegistryAccess reg;
  addrkeeper::SetServiceKey(reg);
  // F ends with a separator and each value appends its own, as the daemon's
  // defaults do.
  const std::string f = config_.data_folder + "/";
  // The && chain stops at the first failed write, so the later values are left as they were.
  return reg.WriteString(addrkeeper::kValueInstallPath, f + "/") &&
         reg.WriteString(addrkeeper::kValueXmlPath, f + addrkeeper::kTableSubFolder) &&
         reg.WriteString(addrkeeper::kValueXslPath, f + addrkeeper::kStyleSubFolder);
}

int ServiceInstaller::CreateNameIpService(const std::string& program_path, const std::string& service_name) {
  if (!IsValidServiceName(service_name)) return EINVAL;
  const std::string text = UnitText(program_path);
  if (text.empty()) return EINVAL;
  const std::string path = UnitPath(service_name);
  // O_EXCL makes an existing unit fail with EEXIST instead of overwriting it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  bool ok = qk::fileio::WriteAll(fd, text) && ::fsync(fd) == 0;
  // Saved before close so that close cannot overwrite the errno of a failed write or fsync.
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return err ? err : EIO;
  }
  if (SystemdRuns()) {
    const std::string unit = service_name + ".service";
    if (!Systemctl("daemon-reload", "") || !Systemctl("enable", unit)) {
      ::unlink(path.c_str());
      // A second reload after removing the unit makes systemd drop the unit it has just loaded.
      Systemctl("daemon-reload", "");
      return EIO;
    }
  }
  return 0;
}

int ServiceInstaller::DeleteNameIpService(const std::string& service_name) {
  if (!IsValidServiceName(service_name)) return EINVAL;
  const std::string path = UnitPath(service_name);
  struct stat st;
  // A missing unit returns ENOENT from stat before any read is tried.
  if (::stat(path.c_str(), &st) != 0) return errno;
  std::ifstream in(path, std::ios::binary);
  if (!in) return EACCES;
  std::stringstream s;
  s << in.rdbuf();
  // A unit without the owner line was not written by this installer and is refused with EPERM.
  if (s.str().find(std::string("\n") + kOwnerLine + "\n") == std::string::npos) return EPERM;
  const std::string unit = service_name + ".service";
  // A running daemon goes on until it is stopped; only its start at boot
  // and its unit go.
  if (SystemdRuns()) Systemctl("disable", unit);
  // A failed disable is ignored; the unit file is still removed.
  if (::unlink(path.c_str()) != 0) return errno;
  if (SystemdRuns()) Systemctl("daemon-reload", "");
  return 0;
}

bool ServiceInstaller::InstallService(const std::string& service_name) {
  // The settings are written before the unit, so a unit is created only after all three values
  // succeeded.
  if (!WriteSettings()) return false;
  const std::string program = qk::paths::Join(config_.program_folder, kProgramName);
  return CreateNameIpService(program, service_name) == 0;
}

bool ServiceInstaller::RemoveService(const std::string& service_name) {
  return DeleteNameIpService(service_name) == 0;
}

bool ServiceInstaller::RemoveSettings() {
  addrkeeper::CRegistryAccess reg;
  addrkeeper::SetServiceKey(reg);
  return reg.DeleteKey("");
}

Message ServiceInstaller::OnInstall(const std::string& service_name) {
  return MessageById(InstallService(service_name) ? 2 : 1);
}

Message ServiceInstaller::OnUninstall(const std::string& service_name) {
  // The registry key is deleted only after the unit was removed; a refused or missing unit leaves
  // the settings in place.
  bool ok = RemoveService(service_name) && RemoveSettings();
  return MessageById(ok ? 4 : 3);
}

}  // namespace bootmate
