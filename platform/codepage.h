#pragma once
#include <optional>
#include <string>
#include <string_view>

// Conversion between the PC side's UTF-8 and the terminals' code page 932
// (iconv "CP932"), and double-byte awareness for CP932/936/950 byte strings.
namespace qk::cp {

// UTF-8 -> CP932. std::nullopt when the input is not valid UTF-8 or holds a
// character CP932 cannot represent (never a silent '?'). YEN SIGN and
// OVERLINE count as unrepresentable: their best-fit bytes 0x5C and 0x7E
// would turn into '\\' and '~'. JIS forms (WAVE DASH, MINUS SIGN, ...) map
// to their CP932 counterparts (0x8160, 0x817C, ...).
std::optional<std::string> Utf8ToCp932(std::string_view utf8);

// CP932 -> UTF-8. std::nullopt on an invalid or truncated byte sequence.
std::optional<std::string> Cp932ToUtf8(std::string_view cp932);

// The one code CP932 text takes for each of its characters. Some characters
// have two codes (NEC row 13 and the JIS row, the NEC-selected and the IBM
// extensions); converting to Unicode and back gives the code Windows prefers.
// This is that round trip, character by character from a table built once;
// bytes that are no such code stay as they are. Compare names in this form
// where a name must be found by either code of a character.
std::string Cp932NormalForm(std::string_view cp932);

// Orders two NUL-terminated CP932 names as file names are compared: ASCII
// letters without regard to case, the trail byte of a double-byte character
// as it is. <0, 0 or >0.
int CompareNoCaseCp932(const char* a, const char* b);

// Lead-byte test of a double-byte code page (932, 936 or 950). Any other
// code page has no lead bytes.
bool IsLeadByte(int codepage, unsigned char b);

// Offset of the first byte of the last character of a CP-`codepage` byte
// string, scanning from the start; npos for an empty string. A trailing lone
// lead byte counts as a character of its own.
std::size_t LastCharOffset(std::string_view s, int codepage = 932);

// True when the last character is a single-byte '\\' (a trail byte 0x5C of a
// double-byte character does not count).
bool EndsWithBackslash(std::string_view s, int codepage = 932);

// True when the string ends in the middle of a double-byte character.
bool HasTruncatedLeadByte(std::string_view s, int codepage = 932);

// Offset just past the last single-byte character of `s` that is one of
// `separators` (a trail byte never is); 0 when there is none. Splits a name
// into folder and file-name part.
std::size_t AfterLastSeparator(std::string_view s, std::string_view separators,
                               int codepage = 932);

}  // namespace qk::cp
