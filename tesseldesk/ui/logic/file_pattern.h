#pragma once
#include <string>
#include <vector>

// Listing a folder by a file-name pattern, as the file lists of the manual
// page fill themselves.
namespace tesseldesk::ui {

// Whether `name` matches a wildcard `pattern`: '*' any run of characters,
// '?' one character, letters compared without regard to ASCII case. "*.*"
// matches every name, also one without a dot.
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Lists the entries of the folder of `pattern` ("<folder>/<name pattern>";
// a pattern without '/' lists the current folder) whose names match, "." and
// ".." included, and appends to `files` the name of each that is not a
// folder. Returns 1 when the listing ran to its end and at least one entry
// matched; 0 when nothing matched, the folder cannot be opened or reading it
// failed (the names found until then stay appended).
int ListMatchingFiles(const std::string& pattern, std::vector<std::string>& files);

}  // namespace tesseldesk::ui
