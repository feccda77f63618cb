/*
 * Encrypts settings secrets under a per-machine key with libsodium. The key file is read or
 * created atomically, and values are sealed with secretbox and base64-encoded after a fixed
 * prefix. Protect loads or creates the key, draws a fresh random nonce on each call and emits the
 * prefix + base64(nonce, MAC, ciphertext). Unprotect reverses those steps but only reads an
 * existing key. Key bytes sit in a Key whose destructor zeroes them.
 */
#include "platform/data_protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/tempfile.h"

namespace qk {
namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;
constexpr unsigned kKeyMode = 0640;

bool Ready() {
  // sodium_init runs once through the function-local static; a failure is kept, and every later
  // call sees false.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The machine key, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Reads the key file: true with the key; false with errno (ENOENT when there
// is none; EINVAL when it is not exactly one key long).
bool ReadKey(const std::string& path, Key* key) {
  std::string data;
  if (!fileio::ReadFile(path, data)) return false;
  // Any length other than the 32-byte key size is refused rather than padded or cut.
  bool ok = data.size() == kKeySize;
  if (ok) std::copy(data.begin(), data.end(), key->bytes.begin());
  sodium_memzero(data.data(), data.size());
  if (!ok) errno = EINVAL;
  return ok;
}

// Creates the key file once: a new key lands under its name only when none
// is there (link() refuses to replace), so two processes creating at once
// end up sharing the winner's key.
bool LoadOrCreateKey(const std::string& path, Key* key) {
  if (ReadKey(path, key)) return true;
  // Only a missing file leads to creation; a bad length or a permission error returns false, so an
  // existing key file is never replaced.
  if (errno != ENOENT) return false;
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  paths::MakeFolders(folder);
  // The temporary file lives in the key's own folder so that link() can give it the final name.
  std::optional<TempFile> tmp = MakeTempFile(".machine.key.", folder);
  if (!tmp) return false;
  Key fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  // fchmod, the write and fsync must all succeed before linking, so the final name never holds a
  // partial key.
  bool written = ::fchmod(tmp->fd, kKeyMode) == 0 && fileio::WriteAll(tmp->fd, fresh.bytes.data(), kKeySize) &&
                 ::fsync(tmp->fd) == 0;
  ::close(tmp->fd);
  // EEXIST means another process linked its key first; that counts as success.
  bool linked = written && (::link(tmp->path.c_str(), path.c_str()) == 0 || errno == EEXIST);
  // unlink may overwrite errno, so the link result's errno is saved first.
  int e = errno;
  ::unlink(tmp->path.c_str());
  if (!linked) {
    errno = e;
    return false;
  }
  // The key is read back from the final name, not taken from fresh, so both racing processes end
  // up with the same key.
  return ReadKey(path, key);
}

}  // namespace

std::string DataProtect::DefaultKeyFile() { return paths::Join(paths::CommonAppDataFolder(), "machine.key"); }

DataProtect::DataProtect(std::string key_file) : key_file_(std::move(key_file)) {}

// sizeof kPrefix counts the NUL, so the first 5 bytes are compared; a shorter text gives a shorter
// substring and fails.
bool DataProtect::IsProtected(std::string_view text) { return text.substr(0, sizeof kPrefix - 1) == kPrefix; }

std::optional<std::string> DataProtect::Protect(std::string_view plain) const {
  if (!Ready()) {
    errno = EIO;
    return std::nullopt;
  }
  Key key;
  if (!LoadOrCreateKey(key_file_, &key)) return std::nullopt;
  // Layout: 24-byte nonce, then the 16-byte MAC and a ciphertext as long as the plain text; a
  // 10-byte secret gives 50 bytes.
  std::vector<unsigned char> box(kNonceSize + kMacSize + plain.size());
  randombytes_buf(box.data(), kNonceSize);
  crypto_secretbox_easy(box.data() + kNonceSize, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        box.data(), key.bytes.data());
  std::string out(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded-length macro counts the terminating NUL; trimming at it gives, for 50 bytes, 68
  // characters instead of 69.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return kPrefix + out;
}

std::optional<std::string> DataProtect::Unprotect(std::string_view text) const {
  if (!IsProtected(text) || !Ready()) return std::nullopt;
  std::string_view b64 = text.substr(sizeof kPrefix - 1);
  if (b64.empty()) return std::nullopt;
  std::vector<unsigned char> box(b64.size());
  std::size_t n = 0;
  // Fewer than 40 decoded bytes cannot hold a nonce and a MAC, even for an empty secret.
  if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      n < kNonceSize + kMacSize)
    return std::nullopt;
  Key key;
  if (!ReadKey(key_file_, &key)) return std::nullopt;
  std::string plain(n - kNonceSize - kMacSize, '\0');
  // Fails with a wrong key or altered text; the length passed is the MAC plus the ciphertext.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box.data() + kNonceSize,
                                 n - kNonceSize, box.data(), key.bytes.data()) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace qk
