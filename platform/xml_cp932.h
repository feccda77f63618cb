#pragma once
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// XML documents on libxml2. Documents that declare "Shift_JIS" are read and
// written through an encoding handler backed by iconv CP932 (the terminals'
// code page, a superset of plain Shift_JIS: NEC and IBM extensions, 0x8160 as
// the wave dash of the terminals). Parsing never touches the network, never
// substitutes entities and never loads a DTD.
namespace qk::xml {

// Registers the "Shift_JIS" handler once per process (thread-safe; every
// function below calls it).
void EnsureCp932Handler();

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// The parse options every reader uses.
int SafeParseOptions();

// Parses a file or bytes; null on any error (malformed, unreadable,
// undecodable).
DocPtr ReadFile(const std::string& path);
DocPtr ReadMemory(std::string_view bytes);

// Serialises the document in `encoding` with its declaration, no
// re-indentation. nullopt when a text cannot be written in that encoding
// where no character reference is possible (names, comments, PIs).
std::optional<std::string> SaveToString(xmlDoc* doc, const char* encoding = "Shift_JIS");

// Writes the serialised document to `path` crash-safe: a temporary file in
// the same folder, fsync, rename over the old file. The old file stays
// untouched on any failure. Mode 0644.
bool SaveFile(xmlDoc* doc, const std::string& path, const char* encoding = "Shift_JIS");

// Writes bytes crash-safe as SaveFile does.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace qk::xml
