/*
 * Turns the terminal settings' wireless security block into the security page's control values and
 * back, decides which controls show for the chosen authentication, and checks typed values. Load
 * reads the settings through the document, writes them to the view and then redoes visibility and
 * key edits. Store is the reverse: it reads the view and writes the settings. Validate reads the
 * view and stops at the first failing rule, calling the refusal callback, showing the message and
 * moving the focus. Key sizes travel as list indexes in the view and as byte counts (0, 5, 13) in
 * the settings, converted by KeySizeIndex and KeyBytes.
 */
#include "tesseldesk/ui/logic/term_set_security.h"

#include "platform/codepage.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/ui/logic/hex_key.h"
#include "tesseldesk/ui/logic/path_checks.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// Message and string ids passed to ShowErrorMessage and UiText; each kMsg id is paired in Validate
// with the control that gets the focus on failure.
enum : uint32_t {
  kMsgNoWepKey = 7047,
  kMsgBadWepKey = 7048,
  kMsgNoPsk = 7060,
  kMsgBadPsk = 7061,
  kMsgBadUserId = 7062,
  kMsgBadPassword = 7063,
  kMsgRootCertNotFound = 7064,
  kMsgClientCertNotFound = 7065,
  kMsgSecretKeyNotFound = 7066,
  kMsgNoRootCert = 7086,
  kMsgNoClientCert = 7087,
  kMsgNoSecretKey = 7088,
  kStrCertFilter = 61216,
  kStrKeyFilter = 61217,
};

// Limits are in CP932 bytes, so an ASCII PSK of 8 to 63 characters passes, while 7 or 64
// characters fail.
constexpr std::size_t kMinPsk = 8, kMaxPsk = 63;
constexpr std::size_t kMaxUserId = 32, kMaxPassword = 32;

// The key size in bytes of a size index, and back.
int KeyBytes(int size_index) { return size_index == kWep64 ? 5 : size_index == kWep128 ? 13 : 0; }
// Any byte count other than 5 or 13, such as 0 or 10, maps to kWepNone, so Load shows that key as
// unused and a later Store writes 0 for it.
int KeySizeIndex(int bytes) { return bytes == 5 ? kWep64 : bytes == 13 ? kWep128 : kWepNone; }

// The CP932 form of a typed text; nullopt when CP932 cannot hold it.
std::optional<std::string> Cp932(const std::string& utf8) { return qk::cp::Utf8ToCp932(utf8); }

// True when any byte is reported as a CP932 lead byte, which marks a double-byte character in the
// converted text.
bool HasLeadByte(const std::string& cp932) {
  for (unsigned char c : cp932)
    if (qk::cp::IsLeadByte(932, c)) return true;
  return false;
}

// A text of at most `max` CP932 bytes without a double-byte character.
bool SingleByteText(const std::string& utf8, std::size_t min, std::size_t max) {
  // Sizes are counted after conversion, so min and max bound CP932 bytes, not UTF-8 bytes; text
  // CP932 cannot encode fails outright.
  auto cp = Cp932(utf8);
  return cp && cp->size() >= min && cp->size() <= max && !HasLeadByte(*cp);
}

// An empty string passes here; Validate rejects empty keys first, and its exact-length check fixes
// the digit count.
bool IsHexText(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Empty paths fail before CheckFolder is asked; only a CheckFolder result of 0 counts as an
// existing file, so a folder path fails.
bool IsExistingFile(const std::string& path) { return !path.empty() && CheckFolder(path) == 0; }

}  // namespace

// Builds one entry per control in a fixed order: the encryption pair, four WEP rows of four
// controls, then the PSK, user id, password and certificate groups. Shown and enabled are equal
// except for a WEP row's mode list and key edit, enabled only when that row's size is not
// kWepNone. Example: kAuthWpaPeap shows the encryption pair, user id, password and root
// certificate controls and hides the rest; an authority outside the four methods, such as -1,
// hides every listed control.
std::vector<ControlState> SecurityControlStates(int authority, const std::array<int, 4>& key_size) {
  const bool wep = authority == kAuthWep, psk = authority == kAuthWpaPsk;
  const bool peap = authority == kAuthWpaPeap, tls = authority == kAuthWpaTls;
  std::vector<ControlState> states;
  auto put = [&](std::initializer_list<int> ids, bool shown) {
    for (int id : ids) states.push_back({id, shown, shown});
  };
  put({kIdcEncryptLabel, kIdcEncrypt}, psk || peap || tls);
  for (int k = 0; k < 4; ++k) {
    // Row k's ids sit kWepRowStep past row k-1: key 2's edit is kIdcWepKey + 8, that is 1158.
    const int step = kWepRowStep * k;
    const bool has_key = key_size[k] != kWepNone;
    states.push_back({kIdcWepRadio + step, wep, wep});
    states.push_back({kIdcWepSize + step, wep, wep});
    states.push_back({kIdcWepMode + step, wep, wep && has_key});
    states.push_back({kIdcWepKey + step, wep, wep && has_key});
  }
  put({kIdcPskLabel, kIdcPsk}, psk);
  put({kIdcUserIdLabel, kIdcUserId}, peap || tls);
  put({kIdcPasswordLabel, kIdcPassword}, peap);
  put({kIdcRootCertLabel, kIdcRootCert, kIdcBrowseRootCert}, peap || tls);
  put({kIdcClientCertLabel, kIdcClientCert, kIdcSecretKeyLabel, kIdcSecretKey, kIdcBrowseClientCert,
       kIdcBrowseSecretKey},
      tls);
  return states;
}

std::optional<CertPathProblem> CheckCertPaths(int authority, const std::string& root, const std::string& client,
                                              const std::string& secret_key) {
  // Checks run root, then client, then key, so the first problem found is the one reported and
  // focused.
  if (authority != kAuthWpaPeap && authority != kAuthWpaTls) return std::nullopt;
  if (root.empty()) return CertPathProblem{kMsgNoRootCert, kIdcRootCert};
  if (!IsExistingFile(root)) return CertPathProblem{kMsgRootCertNotFound, kIdcRootCert};
  // WPA-PEAP stops after the root certificate.
  if (authority != kAuthWpaTls) return std::nullopt;
  if (client.empty()) return CertPathProblem{kMsgNoClientCert, kIdcClientCert};
  if (!IsExistingFile(client)) return CertPathProblem{kMsgClientCertNotFound, kIdcClientCert};
  if (secret_key.empty()) return CertPathProblem{kMsgNoSecretKey, kIdcSecretKey};
  if (!IsExistingFile(secret_key)) return CertPathProblem{kMsgSecretKeyNotFound, kIdcSecretKey};
  return std::nullopt;
}

std::string CertBrowseStartFolder(const std::string& path) {
  // Only a path CheckFolder reports as 1 keeps its own folder part, the text through the last '/':
  // "/data/certs" gives "/data/". A path with no '/' falls back to the application folder.
  if (!path.empty() && CheckFolder(path) == 1) {
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) return path.substr(0, slash + 1);
  }
  return GetAppFolder();
}

// Rows sized none keep their previous edit setup; SecurityControlStates leaves them disabled.
void TermSetSecurityController::RedoControls(const TermSetSecurityValues& v) {
  view_.ApplyControlStates(SecurityControlStates(v.authority, v.key_size));
  for (int k = 0; k < 4; ++k) {
    if (v.key_size[k] == kWep64 || v.key_size[k] == kWep128)
      view_.ConfigureKeyEdit(k, v.key_mode[k] == 1 ? kKeyHex : kKeyText, v.key_size[k] == kWep64 ? kKeyShort : kKeyLong);
  }
}

// RedoControls works from the same values just written, not from a fresh read of the view.
void TermSetSecurityController::Load() {
  const auto& p = doc_.TermSetParam();
  TermSetSecurityValues v;
  v.authority = p.Authority;
  v.encrypt = p.Encrypt;
  v.key_no = p.WEP_KeyNo;
  for (int k = 0; k < 4; ++k) {
    v.key_size[k] = KeySizeIndex(p.WEP_KeySize[k]);
    v.key_mode[k] = p.WEP_KeyInpMode[k];
    v.keys[k] = p.WEP_Key[k];
  }
  v.psk = p.PSK;
  v.user_id = p.UserID;
  v.password = p.Password;
  v.root_cert = p.RootCertificate;
  v.client_cert = p.ClientCertificate;
  v.secret_key = p.SecretKey;
  view_.WriteSecurityValues(v);
  RedoControls(v);
}

bool TermSetSecurityController::Validate() {
  const TermSetSecurityValues v = view_.ReadSecurityValues();
  // Returns false so each case can return fail's result directly.
  auto fail = [&](uint32_t message, int control) {
    if (on_refusal_) on_refusal_();
    ShowErrorMessage(message);
    view_.FocusControl(control);
    return false;
  };
  switch (v.authority) {
    case kAuthWep:
      // Every key in use: 5 or 13 characters as text, twice that in
      // hexadecimal; single-byte characters only.
      for (int k = 0; k < 4; ++k) {
        // Rows sized none give 0 bytes and are skipped, so an unused key may hold any text.
        const int bytes = KeyBytes(v.key_size[k]);
        if (bytes == 0) continue;
        const int edit = kIdcWepKey + kWepRowStep * k;
        const bool hex = v.key_mode[k] == 1;
        // Example: a 128-bit row in hex mode needs exactly 26 characters, in text mode 13; passing
        // need as both min and max enforces the exact length.
        const std::size_t need = static_cast<std::size_t>(hex ? 2 * bytes : bytes);
        if (v.keys[k].empty()) return fail(kMsgNoWepKey, edit);
        // Double-byte characters are refused, so the CP932 byte count equals the character count;
        // hex keys must also use only 0-9, a-f and A-F.
        if (!SingleByteText(v.keys[k], need, need) || (hex && !IsHexText(v.keys[k]))) return fail(kMsgBadWepKey, edit);
      }
      return true;
    case kAuthWpaPsk:
      if (v.psk.empty()) return fail(kMsgNoPsk, kIdcPsk);
      // A nonempty PSK must be 8 to 63 single-byte characters.
      if (!SingleByteText(v.psk, kMinPsk, kMaxPsk)) return fail(kMsgBadPsk, kIdcPsk);
      return true;
    case kAuthWpaPeap:
    case kAuthWpaTls:
      // User id and password may be empty (min 0) but must fit 32 single-byte characters; the
      // password is checked only for WPA-PEAP, the method that shows it.
      if (!SingleByteText(v.user_id, 0, kMaxUserId)) return fail(kMsgBadUserId, kIdcUserId);
      if (v.authority == kAuthWpaPeap && !SingleByteText(v.password, 0, kMaxPassword))
        return fail(kMsgBadPassword, kIdcPassword);
      if (auto problem = CheckCertPaths(v.authority, v.root_cert, v.client_cert, v.secret_key))
        return fail(problem->message, problem->control);
      return true;
    // Any other authority, such as -1 when nothing is chosen, passes without checks.
    default:
      return true;
  }
}

void TermSetSecurityController::Store() {
  // No checks run here; the view's values are written as they are, with key sizes turned back into
  // 0, 5 or 13 bytes by KeyBytes.
  const TermSetSecurityValues v = view_.ReadSecurityValues();
  auto& p = doc_.TermSetParam();
  p.Authority = v.authority;
  p.Encrypt = v.encrypt;
  p.WEP_KeyNo = v.key_no;
  for (int k = 0; k < 4; ++k) {
    p.WEP_KeySize[k] = KeyBytes(v.key_size[k]);
    p.WEP_KeyInpMode[k] = v.key_mode[k];
    p.WEP_Key[k] = v.keys[k];
  }
  p.PSK = v.psk;
  p.UserID = v.user_id;
  p.Password = v.password;
  p.RootCertificate = v.root_cert;
  p.ClientCertificate = v.client_cert;
  p.SecretKey = v.secret_key;
}

void TermSetSecurityController::OnSelectionChanged() {
  // Visibility is refreshed from the view's current selections before the document is marked
  // modified.
  RedoControls(view_.ReadSecurityValues());
  doc_.SetModifiedFlag(true);
}

std::string TermSetSecurityController::BrowseCertFile(const std::string& current, int kind) {
  if (kind != 0 && kind != 1) return current;
  // Kind 0 opens with default extension der and the certificate filter, kind 1 with txt and the
  // key filter, starting in CertBrowseStartFolder's choice for the current path.
  auto chosen = view_.OpenFileDialog(kind == 0 ? "der" : "txt", UiText(kind == 0 ? kStrCertFilter : kStrKeyFilter),
                                     CertBrowseStartFolder(current));
  // A cancelled dialog yields an empty string, which OnBrowse treats as no change.
  return chosen.value_or(std::string());
}

void TermSetSecurityController::OnBrowse(int button_id) {
  // Maps each browse button to its edit and file kind; text refers into v, which outlives the
  // loop. An unknown button id matches no entry and nothing happens.
  const TermSetSecurityValues v = view_.ReadSecurityValues();
  struct Target {
    int button, edit, kind;
    const std::string& text;
  } targets[] = {{kIdcBrowseRootCert, kIdcRootCert, 0, v.root_cert},
                 {kIdcBrowseClientCert, kIdcClientCert, 0, v.client_cert},
                 {kIdcBrowseSecretKey, kIdcSecretKey, 1, v.secret_key}};
  for (const Target& t : targets) {
    if (t.button != button_id) continue;
    std::string chosen = BrowseCertFile(t.text, t.kind);
    if (!chosen.empty()) view_.SetControlText(t.edit, chosen);
  }
}

}  // namespace tesseldesk::ui
