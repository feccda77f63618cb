#pragma once
#include <optional>
#include <string>
#include <string_view>

// Resolves a file name that came from a peer (a terminal request, a found-file
// list, a ZIP entry, an image header, a datagram) against the folder it
// belongs to. The name may use '\' or '/' as separators. Refused (nullopt):
// an empty name, an absolute path ('\x', '/x'), a drive prefix ('C:', '0:'),
// any ".." component, control bytes (< 0x20, 0x7F), a name that is not valid
// in its code page (trailing lone lead byte), or a result outside `folder`.
// A CP932 double-byte character whose trail byte is 0x5C (e.g. "表") is one
// character, never a separator. Repeated separators and "." components are
// dropped; a ':' anywhere is refused (a drive prefix or a stream name). A
// name that ends in a separator (or in a "." component) names a folder: it is
// refused where a file is meant. The check is lexical: it does not look at the
// file system (platform/folder_handle.h does that half).
namespace qk {

enum class NameEncoding { kCp932, kUtf8 };

// What the name stands for: a file, or a folder (which may end in a separator).
enum class PeerNameKind { kFile, kFolder };

// Returns folder + "/" + the name's components joined with '/', converted to
// UTF-8 when `enc` is kCp932 (a character without a UTF-8 form is refused).
std::optional<std::string> ConfinePeerName(const std::string& folder, std::string_view name,
                                           NameEncoding enc = NameEncoding::kCp932,
                                           PeerNameKind kind = PeerNameKind::kFile);

}  // namespace qk
