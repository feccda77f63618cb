#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/ui/logic/term_set_document.h"

// The security tab page of the terminal setup page ("セキュリティ情報"): the
// wireless authentication with its WEP keys, pre-shared key, user id,
// password and certificate files.
namespace tesseldesk::ui {

// Control ids of the page (dialog template 152). The WEP rows: key n
// (0-3) has its radio button, size list, input-mode list and key edit at
// the row id + 4n.
enum TermSetSecurityControl : int {
  kIdcAuthorityLabel = 1143,
  kIdcAuthority = 1144,
  kIdcEncryptLabel = 1145,
  kIdcEncrypt = 1146,
  kIdcWepRadio = 1147,
  kIdcWepSize = 1148,
  kIdcWepMode = 1149,
  kIdcWepKey = 1150,
  kIdcPskLabel = 1163,
  kIdcPsk = 1164,
  kIdcUserIdLabel = 1165,
  kIdcUserId = 1166,
  kIdcPasswordLabel = 1167,
  kIdcPassword = 1168,
  kIdcRootCertLabel = 1169,
  kIdcRootCert = 1170,
  kIdcClientCertLabel = 1171,
  kIdcClientCert = 1172,
  kIdcSecretKeyLabel = 1173,
  kIdcSecretKey = 1174,
  kIdcBrowseRootCert = 1175,
  kIdcBrowseClientCert = 1176,
  kIdcBrowseSecretKey = 1177,
};
inline constexpr int kWepRowStep = 4;

// Authentication methods (the Authority setting and the list's index).
enum Authentication : int { kAuthWep = 0, kAuthWpaPsk = 1, kAuthWpaPeap = 2, kAuthWpaTls = 3 };
// WEP key size list: 0 none ("無効"), 1 64bit (5 bytes), 2 128bit (13 bytes).
enum WepKeySizeIndex : int { kWepNone = 0, kWep64 = 1, kWep128 = 2 };

// The values the page's controls hold (texts UTF-8 as typed).
struct TermSetSecurityValues {
  int authority = kAuthWep;  // list index, -1 none
  int encrypt = 0;
  int key_no = 0;  // default key 0-3
  std::array<int, 4> key_size{};  // WepKeySizeIndex
  std::array<int, 4> key_mode{};  // 0 text, 1 hexadecimal
  std::array<std::string, 4> keys;
  std::string psk;
  std::string user_id;
  std::string password;
  std::string root_cert;
  std::string client_cert;
  std::string secret_key;
};

struct ControlState {
  int id;
  bool shown;
  bool enabled;
  bool operator==(const ControlState&) const = default;
};

// Which controls an authentication shows: the encryption list with every
// WPA method, the WEP rows with WEP, the PSK with WPA-PSK, the user id with
// WPA-PEAP and WPA-TLS, the password with WPA-PEAP, the root certificate
// with WPA-PEAP and WPA-TLS, the client certificate and private key with
// WPA-TLS. Shown controls are enabled, except a WEP key's input-mode list
// and edit while its size is "無効"; hidden ones are disabled.
std::vector<ControlState> SecurityControlStates(int authority, const std::array<int, 4>& key_size);

// The first certificate setting an authentication needs that is missing:
// for WPA-PEAP and WPA-TLS the root certificate (empty 7086, no such file
// 7064), for WPA-TLS also the client certificate (7087, 7065) and the
// private key (7088, 7066). A path naming a folder counts as missing.
struct CertPathProblem {
  uint32_t message;
  int control;  // the edit holding the path
};
std::optional<CertPathProblem> CheckCertPaths(int authority, const std::string& root, const std::string& client,
                                              const std::string& secret_key);

// The folder a certificate file dialog opens in: the folder part of `path`
// (through its last '/') when `path` names an existing folder, else the
// application folder.
std::string CertBrowseStartFolder(const std::string& path);

class ITermSetSecurityView {
 public:
  virtual ~ITermSetSecurityView() = default;
  virtual void WriteSecurityValues(const TermSetSecurityValues& values) = 0;
  virtual TermSetSecurityValues ReadSecurityValues() = 0;
  virtual void ApplyControlStates(const std::vector<ControlState>& states) = 0;
  // Key edit `key` (0-3) takes input mode `mode` (kKeyText/kKeyHex) and
  // size `size` (kKeyShort/kKeyLong, hex_key.h).
  virtual void ConfigureKeyEdit(int key, int mode, int size) = 0;
  virtual void FocusControl(int control_id) = 0;
  virtual void SetControlText(int control_id, const std::string& text) = 0;
  // A file-open dialog (no must-exist check); the chosen path, or nullopt
  // when cancelled.
  virtual std::optional<std::string> OpenFileDialog(const std::string& default_ext, const std::string& filter,
                                                    const std::string& initial_folder) = 0;
};

class TermSetSecurityController {
 public:
  TermSetSecurityController(ITermSetDocument& doc, ITermSetSecurityView& view) : doc_(doc), view_(view) {}

  // The controls from the settings (key sizes 5 and 13 to 64bit and
  // 128bit, anything else to "無効"); the default key's radio checked;
  // visibility and key edits redone.
  void Load();
  // Checks by authentication, stopping at the first failure with its
  // message and the focus on the failing control (see the .cpp for the
  // rules). True when all pass.
  bool Validate();
  // Called when Validate refuses a value, before its message: the page
  // brings this tab to the front, so the message and the focus land on a
  // shown field.
  void SetOnRefusal(std::function<void()> on_refusal) { on_refusal_ = std::move(on_refusal); }
  // The controls into the settings (key sizes as 0, 5 or 13 bytes).
  void Store();

  // Handlers.
  void OnSelectionChanged();  // authentication, a key size or input mode
  void OnControlChanged() { doc_.SetModifiedFlag(true); }
  // A default-key radio button was clicked (the buttons hold the number).
  void OnDefaultKeyClicked() { doc_.SetModifiedFlag(true); }
  void OnBrowse(int button_id);

  // Asks for a certificate (kind 0) or private key (kind 1) file: the path
  // chosen, "" when cancelled; any other kind gives `current` unchanged.
  std::string BrowseCertFile(const std::string& current, int kind);

 private:
  void RedoControls(const TermSetSecurityValues& values);

  ITermSetDocument& doc_;
  ITermSetSecurityView& view_;
  std::function<void()> on_refusal_;
};

}  // namespace tesseldesk::ui
