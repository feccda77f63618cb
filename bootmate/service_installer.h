#pragma once
#include <string>

// Installs and removes the Name-IP daemon as a systemd service: the service's
// three path values in the registry, a unit file for the given service name
// and, when systemd runs, `systemctl enable`. It never starts or stops it.
namespace bootmate {

struct InstallerConfig {
  // Where unit files go: $QK_SYSTEMD_UNIT_DIR, else /etc/systemd/system.
  std::string unit_folder;
  // Run by absolute path only, never through a shell.
  std::string systemctl = "/usr/bin/systemctl";
  // systemd is running when this folder exists.
  std::string systemd_marker = "/run/systemd/system";
  // The folder holding Bootmate and Addrkeeper.
  std::string program_folder;
  // The folder the daemon writes below (the registry's Install Path).
  std::string data_folder;

  static InstallerConfig Default();
};

enum class Icon { kInformation, kExclamation };

struct Message {
  int id = 0;
  Icon icon = Icon::kInformation;
  std::string text;  // UTF-8, '\n' between lines
};

// The dialog's texts.
extern const char kDialogTitle[];
extern const char kServiceNameLabel[];
extern const char kInstallButton[];
extern const char kUninstallButton[];
extern const char kDefaultServiceName[];
extern const char kServiceDisplayName[];
extern const char kServiceDescription[];
// Messages 1 to 5.
Message MessageById(int id);

class ServiceInstaller {
 public:
  explicit ServiceInstaller(InstallerConfig config);

  const InstallerConfig& config() const { return config_; }

  // A unit name we write: letters, digits, ':', '_', '.', '-' and fewer
  // than 248 bytes (room for ".service").
  static bool IsValidServiceName(const std::string& name);
  std::string UnitPath(const std::string& service_name) const;
  // The unit text for a program path; empty when the path cannot be written
  // into a unit file.
  static std::string UnitText(const std::string& program_path);

  // The three path values, in this order; false at the first failure.
  bool WriteSettings();
  // 0, or the errno of the step that failed (EEXIST: installed already).
  int CreateNameIpService(const std::string& program_path, const std::string& service_name);
  // 0, or the errno (ENOENT: no such unit; EPERM: a unit we did not write).
  int DeleteNameIpService(const std::string& service_name);

  // Values, then the service; true when both worked.
  bool InstallService(const std::string& service_name);
  bool RemoveService(const std::string& service_name);
  // Deletes the service key SOFTWARE\ZORVANE\Addrkeeper.
  bool RemoveSettings();

  // Button handlers: message 2 or 1 for install; 4 or 3 for uninstall (the
  // dialog shows message 5 before calling it).
  Message OnInstall(const std::string& service_name);
  Message OnUninstall(const std::string& service_name);

 private:
  bool SystemdRuns() const;
  // Runs systemctl with the arguments; true on exit status 0.
  bool Systemctl(const char* verb, const std::string& unit) const;

  InstallerConfig config_;
};

}  // namespace bootmate
