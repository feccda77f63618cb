#pragma once
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Numbered UI texts (the Windows string resources), kept as UTF-8 exactly as
// given. Each module registers its own table once (static registration); the
// ids of the suite do not overlap.
namespace qk::strings {

struct Entry {
  uint32_t id;
  const char* text;  // UTF-8, byte-exact
};

// Adds texts to the process-wide table (thread-safe). A later registration
// of the same id replaces the text.
void Register(std::initializer_list<Entry> entries);
void Register(const Entry* entries, std::size_t count);

// LoadString: the text of `id`, or "" when unknown.
std::string Load(uint32_t id);

// printf-style formatting into a std::string (any length).
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// FormatMessage-style "%1".."%99" insertion: %n takes args[n-1] (missing ->
// empty); "%%" is '%'; "%n!...!" printf specs are not supported and kept as
// text after the argument.
std::string FormatPositional(std::string_view fmt, const std::vector<std::string>& args);

// MSVC strftime: the standard conversions plus the '#' flag, which removes
// leading zeros from %d %H %I %j %m %M %S %U %w %W %y %Y (and gives the long
// forms of %c and %x). Unknown conversions are copied as they stand.
std::string StrftimeMsvc(std::string_view fmt, const std::tm& tm);

}  // namespace qk::strings
