/*
 * Reads and writes the service's settings and file paths as values under one registry key below
 * the local-machine root. Each load checks the stored numbers against their rules and falls back
 * to defaults. Missing path values are built from the install folder and written back, so later
 * loads find them.
 */
#include "addrkeeper/service_config.h"

#include <sys/stat.h>

#include <functional>

#include "platform/paths.h"

namespace addrkeeper {

void SetServiceKey(CRegistryAccess& reg) {
  reg.SetKey("", kKeyPart3, kKeyPart2, kKeyPart1, RegRoot::kLocalMachine);
}

namespace {

void ReadChecked(CRegistryAccess& reg, const char* name, uint32_t* out, uint32_t deflt,
                 const std::function<bool(int64_t)>& valid) {
  // A value that cannot be read, or that fails valid, gives deflt.
  uint32_t v = 0;
  *out = reg.ReadDword(name, &v) && valid(v) ? v : deflt;
}

// The folder text of XML Path / XSL Path: read, or made from Install Path and
// written back when missing.
std::string FolderValue(CRegistryAccess& reg, const char* name, const std::string& install,
                        const char* sub) {
  std::string folder;
  if (!reg.ReadString(name, &folder)) {
    folder = install + sub;
    reg.WriteString(name, folder);
  }
  return folder;
}

}  // namespace

bool LoadServiceSettings(ServiceSettings* s) {
  CRegistryAccess reg;
  SetServiceKey(reg);
  // DWORDs are signed on the terms' side: 0xFFFFFFFF is -1 days, not 136 years.
  auto days = [](int64_t v) { return IsValidDays(int32_t(uint32_t(v))); };
  auto minutes = [](int64_t v) { return IsValidMinutes(int32_t(uint32_t(v))); };
  ReadChecked(reg, kValueQueryPort, &s->query_port, kDefaultQueryPort, IsValidPort);
  ReadChecked(reg, kValueRegistryPort, &s->registry_port, kDefaultRegistryPort, IsValidPort);
  ReadChecked(reg, kValueDeleteTerm, &s->delete_term_days, kDefaultDeleteTermDays, days);
  ReadChecked(reg, kValueDeleteTermMinutes, &s->delete_term_minutes, kDefaultDeleteTermMinutes, minutes);
  // Any stored overwrite value is accepted as it is.
  ReadChecked(reg, kValueOverwrite, &s->overwrite, kDefaultOverwrite, [](int64_t) { return true; });
  return true;
}

bool SaveServiceSettings(const ServiceSettings& s) {
  CRegistryAccess reg;
  SetServiceKey(reg);
  // The writes stop at the first failure and leave later values unchanged; true means all five
  // were written.
  return reg.WriteDword(kValueQueryPort, s.query_port) &&
         reg.WriteDword(kValueRegistryPort, s.registry_port) &&
         reg.WriteDword(kValueDeleteTerm, s.delete_term_days) &&
         reg.WriteDword(kValueDeleteTermMinutes, s.delete_term_minutes) &&
         reg.WriteDword(kValueOverwrite, s.overwrite);
}

bool LoadServicePaths(ServicePaths* paths) {
  CRegistryAccess reg;
  SetServiceKey(reg);
  std::string install;
  // An empty install path counts as missing and is replaced by the data folder with a trailing
  // slash, so sub-folders can be appended directly.
  if (!reg.ReadString(kValueInstallPath, &install) || install.empty()) {
    install = qk::paths::DataFolder() + "/";
    reg.WriteString(kValueInstallPath, install);
  }
  paths->install_folder = install;
  // The file name is appended straight to the folder text, with no separator added.
  paths->xml_file = FolderValue(reg, kValueXmlPath, install, kTableSubFolder) + kTableFileName;
  paths->xsl_file = FolderValue(reg, kValueXslPath, install, kStyleSubFolder) + kStyleFileName;
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // True for anything stat can reach, directories included.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace addrkeeper
