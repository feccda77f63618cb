/*
 * Keeps the whole ProgressDialogState and pushes it to the view through Update after every change.
 * ShowProgress turns a transfer record into a state text, a file name, a counter and a percentage.
 * Show, Hide and OnCloseBox switch shown_ and the visibility. While the window is minimised, only
 * its title carries the state text. The texts are registered once, when the first dialog is made.
 */
#include "commcore/proxy/progress_dialog.h"

#include <cstdio>
#include <mutex>

#include "platform/codepage.h"
#include "platform/string_table.h"

void RegisterProgressTexts() {
  static std::once_flag once;
  // call_once registers the texts a single time, even though every dialog's constructor calls
  // this, and even when those calls come from several threads.
  std::call_once(once, [] {
    qk::strings::Register({
        {kStrProgressTitle, "通信状況"},
        {kStrReceiving, "受信中・・・"},
        {kStrSending, "送信中・・・"},
        {kStrSaving, "保存中・・・"},
    });
  });
}

namespace {

// At most `n` characters of a UTF-8 text.
std::string FirstChars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  // Each round counts one character: it steps past the lead byte, then past every continuation
  // byte (10xxxxxx). Example: a state text whose 6 characters take 3 bytes each, cut at 20, keeps
  // all 18 bytes.
  for (std::size_t chars = 0; i < s.size() && chars < n; ++chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

bool IsUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4). A
    // stray continuation byte, or a sequence running past the end, means the text is not UTF-8.
    // Only these byte patterns are checked.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A record's name is a PC path (UTF-8) or a terminal name (CP932).
std::string DisplayName(const QKCOMM_TransProgress2& r) {
  std::string name = GetText(r.name);
  // Pure ASCII passes as UTF-8 and is shown unchanged. When the CP932 conversion fails, the name
  // is shown empty.
  if (IsUtf8(name)) return name;
  auto utf8 = qk::cp::Cp932ToUtf8(name);
  return utf8 ? *utf8 : std::string();
}

}  // namespace

ProgressView::~ProgressView() = default;

ProgressDialog::ProgressDialog(std::unique_ptr<ProgressView> view) : view_(std::move(view)) {
  RegisterProgressTexts();
}

ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::SetView(std::unique_ptr<ProgressView> view) {
  view_ = std::move(view);
  Update();
}

void ProgressDialog::Update() {
  if (view_) view_->Apply(state_);
}

void ProgressDialog::Show() {
  // Repeated records do not reload the title or bring the window to the front again while it is
  // shown.
  if (shown_) return;
  shown_ = true;
  state_.visible = true;
  // A minimised window keeps its title, which holds the state text.
  if (state_.minimised) {
    Update();
    return;
  }
  state_.title = qk::strings::Load(kStrProgressTitle);
  Update();
  if (view_) view_->BringToFront();
}

void ProgressDialog::Hide() {
  if (!shown_) return;
  shown_ = false;
  state_.visible = false;
  Update();
}

void ProgressDialog::SetInitMode(int32_t mode) {
  const uint32_t m = static_cast<uint32_t>(mode);
  // The top byte chooses minimised or topmost. The low 16 bits choose the port name. Example:
  // 0x49000053 starts minimised and hidden, with the port name shown. The port-name flag is set
  // again on every call.
  if ((m >> 24) == kProgressModeMinimised) {
    state_.minimised = true;
    state_.visible = false;
  }
  if ((m >> 24) == kProgressModeTopmost) {
    state_.topmost = true;
    state_.visible = true;
  }
  state_.port_name_visible = (m & 0xFFFF) == kProgressModePortName;
  Update();
}

void ProgressDialog::ShowProgress(const QKCOMM_TransProgress2& record) {
  uint32_t text_id = 0;
  switch (record.state) {
    case QKPROGRESS_SENDING: text_id = kStrSending; break;
    case QKPROGRESS_RECEIVING: text_id = kStrReceiving; break;
    case QKPROGRESS_STORING: text_id = kStrSaving; break;
    // Converting records leave the dialog as it is. Any state not listed here hides it.
    case QKPROGRESS_CONVERTING: return;
    default: Hide(); return;
  }
  const std::string text = FirstChars(qk::strings::Load(text_id), 20);
  minimised_title_ = text;
  // Minimised, only the title changes. The file name, counter and percentage keep their old
  // values.
  if (state_.minimised) {
    Show();
    state_.title = text;
    Update();
    return;
  }
  state_.state_text = text;
  state_.file_name = DisplayName(record);
  // Example: done 50 of total 200 gives "50/200" and 25. With total 0 the counter is cleared, but
  // the percentage keeps its previous value.
  if (record.total != 0) {
    char counter[32];
    std::snprintf(counter, sizeof counter, "%u/%u", record.done, record.total);
    state_.counter = counter;
    // 64 bits: done x 100 overflows 32 bits from about 43 MB on.
    state_.percent = static_cast<int>(static_cast<uint64_t>(record.done) * 100 / record.total);
  } else {
    state_.counter.clear();
  }
  Show();
  Update();
}

void ProgressDialog::SetPortName(const char* name) {
  state_.port_name = name ? name : "";
  Update();
}

void ProgressDialog::OnCloseBox() {
  // The user cannot end the dialog, only put it away until the next record.
  shown_ = false;
  state_.visible = false;
  Update();
}

void ProgressDialog::OnRestore() {
  state_.minimised = false;
  state_.title = qk::strings::Load(kStrProgressTitle);
  Update();
}

void ProgressDialog::OnMinimise() {
  state_.minimised = true;
  // Before any record there is no kept text, so the current title stays.
  if (!minimised_title_.empty()) state_.title = minimised_title_;
  Update();
}

void ProgressDialog::OnTopmostClicked(bool checked) {
  state_.topmost = checked;
  Update();
}
