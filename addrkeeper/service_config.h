#pragma once
#include <cstdint>
#include <string>

#include "addrkeeper/registry_access.h"

// The service's settings in the registry: HKLM "SOFTWARE\ZORVANE\Addrkeeper".
namespace addrkeeper {

inline constexpr char kKeyPart1[] = "SOFTWARE";
inline constexpr char kKeyPart2[] = "ZORVANE";
inline constexpr char kKeyPart3[] = "Addrkeeper";
inline constexpr char kServiceName[] = "Addrkeeper";

inline constexpr char kValueRegistryPort[] = "Registry Port";
inline constexpr char kValueQueryPort[] = "Query Port";
inline constexpr char kValueDeleteTerm[] = "Delete Term";
inline constexpr char kValueXmlPath[] = "XML Path";
inline constexpr char kValueXslPath[] = "XSL Path";
inline constexpr char kValueInstallPath[] = "Install Path";
inline constexpr char kValueDeleteTermMinutes[] = "Delete Term Minutes";
inline constexpr char kValueOverwrite[] = "Overwrite";

inline constexpr char kTableFileName[] = "IP-NicknameTable.xml";
inline constexpr char kStyleFileName[] = "IPNicknametableStyle.xsl";
// Appended to Install Path as they stand (so the join has two separators).
inline constexpr char kTableSubFolder[] = "/Table/";
inline constexpr char kStyleSubFolder[] = "/Common/Style/";

inline constexpr uint32_t kDefaultRegistryPort = 65020;
inline constexpr uint32_t kDefaultQueryPort = 65021;
inline constexpr uint32_t kDefaultDeleteTermDays = 7;
inline constexpr uint32_t kDefaultDeleteTermMinutes = 0;
inline constexpr uint32_t kDefaultOverwrite = 1;

struct ServiceSettings {
  uint32_t query_port = kDefaultQueryPort;
  uint32_t registry_port = kDefaultRegistryPort;
  uint32_t delete_term_days = kDefaultDeleteTermDays;
  uint32_t delete_term_minutes = kDefaultDeleteTermMinutes;
  uint32_t overwrite = kDefaultOverwrite;
};

struct ServicePaths {
  std::string install_folder;
  std::string xml_file;
  std::string xsl_file;
};

// Points `reg` at the service key (HKLM).
void SetServiceKey(CRegistryAccess& reg);

// Value rules shared by the registry and the start arguments.
inline bool IsValidPort(int64_t v) { return v >= 1 && v <= 65535; }
inline bool IsValidDays(int64_t v) { return v >= 1 && v <= INT32_MAX; }
inline bool IsValidMinutes(int64_t v) { return v >= 0 && v <= INT32_MAX; }

// Reads Query Port, Registry Port, Delete Term, Delete Term Minutes and
// Overwrite; a value that is missing or breaks its rule takes its default
// (nothing is written). Returns true.
bool LoadServiceSettings(ServiceSettings* settings);
// Writes the five values in the same order; false at the first failure.
bool SaveServiceSettings(const ServiceSettings& settings);
// Install Path (missing or empty: the data folder with a trailing '/',
// written back), XML Path and XSL Path (missing: Install Path + "/Table/" or
// "/Common/Style/", written back; an empty value counts as present), joined
// to the file names as they stand.
bool LoadServicePaths(ServicePaths* paths);

// True when a file or folder of that name exists.
bool FileExists(const std::string& path);

}  // namespace addrkeeper
