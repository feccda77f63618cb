#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Terminal file names ("<drive>:<name>", '\' as separator) and dotted IPv4
// texts. The routines look only at ASCII bytes that can never be the second
// byte of a CP932 character (':', '.', blanks) or at character starts, so
// they work alike on the UTF-8 names of the settings and the CP932 names of
// the communication library. Lengths are counted in bytes.
namespace tesseldesk {

// Removes a '\' right after the first ':' (or a leading '\' when there is no
// colon): "1:\DATA.TXT" -> "1:DATA.TXT", "\DATA.TXT" -> "DATA.TXT".
std::string DropRootBackslash(const std::string& name);
// Inserts '\' at that place unless one is there: "2:DATA.TXT" -> "2:\DATA.TXT".
std::string AddRootBackslash(const std::string& name);
// Drops everything up to and including the first ':', removes trailing
// blanks from the base name and from the extension (split at the last '.')
// and joins them: "2:TEST1   .AAA" -> "TEST1.AAA".
std::string TrimTermFileName(const std::string& name);
// The longest terminal path allowed for `name`: 256 for "d:\...", 255 for
// "d:...", 254 for "\...", 253 otherwise.
int GetTermPathLimit(std::string_view name);

// Four octets, first octet first.
struct IpOctets {
  uint8_t a = 0, b = 0, c = 0, d = 0;
};
// False for a text longer than 15 bytes, or one that does not split at '.'
// into exactly four parts whose leading decimal digits (none: 0) are at most
// 255; otherwise the four numbers go to `*out` (when given).
bool ParseIpAddress(const std::string& text, IpOctets* out);
// False when a part lies outside 0..255, with `*bad_part` (when given) = the
// index 0..3 of the first such part.
bool IsValidIpAddress(int a, int b, int c, int d, int* bad_part = nullptr);
// The fields that sscanf("%d.%d.%d.%d") converts from `text` (0..4) into
// `parts` (blanks and a sign before each number allowed, as scanf does).
int ScanDottedNumbers(const std::string& text, long long parts[4]);
// True unless the text scans as four dotted numbers that are each 0..255:
// a text that is not a valid dotted address names a terminal.
bool IsTerminalNameText(const std::string& text);

}  // namespace tesseldesk
