#pragma once
#include <optional>
#include <string>
#include <string_view>

// Machine-scope protection of the short secrets a settings file holds (keys,
// pass phrases, passwords): every user of this PC who can read the machine
// key reads them back, another PC cannot. A protected value is the
// printable text "QKP1:" + base64 of a random 24-byte nonce and the
// crypto_secretbox (XSalsa20-Poly1305) of the plain text under the machine
// key: a 32-byte random key file, created once, mode 0640, in the common
// application-data folder.
namespace qk {

class DataProtect {
 public:
  static constexpr char kPrefix[] = "QKP1:";

  // <common application-data folder>/machine.key.
  static std::string DefaultKeyFile();

  explicit DataProtect(std::string key_file = DefaultKeyFile());

  // The protected form of `plain`, creating the machine key when there is
  // none yet. nullopt (errno set) when the key can be neither read nor
  // created, or the key file is damaged (it is never replaced then).
  std::optional<std::string> Protect(std::string_view plain) const;

  // The plain text of a protected value. nullopt when `text` is not in the
  // protected form or cannot be opened (another PC's key, no key, damaged
  // text). Never creates a key.
  std::optional<std::string> Unprotect(std::string_view text) const;

  // Whether `text` is in the protected form (begins with the prefix).
  static bool IsProtected(std::string_view text);

  const std::string& key_file() const { return key_file_; }

 private:
  std::string key_file_;
};

}  // namespace qk
