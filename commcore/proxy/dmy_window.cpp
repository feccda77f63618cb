/*
 * Wraps a qk::MessageWindow in a private Pane that forwards every message to the virtual
 * DmyWindow::OnMessage. While a message is handled, current_ points at it so DefWindowProc and
 * TakeMessageFd can reach its original record. Handle, timer and default-handling calls go through
 * the pane and give 0 or false while there is none. Debug text is appended under its own mutex, so
 * DebugText may be read from another thread.
 */
#include "commcore/proxy/dmy_window.h"

#include "platform/message_window.h"
#include "platform/thread_queue.h"

class DmyWindow::Pane : public qk::MessageWindow {
 public:
  explicit Pane(DmyWindow* owner) : owner_(owner) {}
  int64_t OnMessage(qk::Message& m) override {
    // The outer pointer is saved and put back, so a message handled inside another one leaves
    // current_ pointing at the outer message again when it returns.
    qk::Message* outer = owner_->current_;
    owner_->current_ = &m;
    int64_t r = owner_->OnMessage(m.hwnd, m.message, m.wparam, m.lparam);
    owner_->current_ = outer;
    return r;
  }
  int64_t Default(qk::Message& m) { return DefaultOnMessage(m); }

 private:
  DmyWindow* owner_;
};

DmyWindow::DmyWindow() = default;
DmyWindow::DmyWindow(int debug) : debug_(debug) {}

DmyWindow::~DmyWindow() {
  // The derived part is gone: the window must not call into it any more.
  pane_.reset();
}

int DmyWindow::Create(const char* title) {
  // A pane whose window was destroyed (handle 0) does not block this, and it is replaced below.
  if (pane_ && pane_->handle() != 0) return 0;
  auto pane = std::make_unique<Pane>(this);
  // pane_ is only replaced after the window exists, so a failed Create keeps the earlier pane.
  if (!pane->Create(kClassName, title ? title : "")) return 0;
  pane_ = std::move(pane);
  return 1;
}

void DmyWindow::Destroy() {
  if (pane_) pane_->Destroy();
}

uint32_t DmyWindow::GetHandle() const { return pane_ ? pane_->handle() : 0; }

bool DmyWindow::SetTimer(uint32_t id, uint32_t elapse_ms) {
  return pane_ && pane_->handle() != 0 && pane_->SetTimer(id, elapse_ms);
}

bool DmyWindow::KillTimer(uint32_t id) { return pane_ && pane_->KillTimer(id); }

int64_t DmyWindow::OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) {
  return DefWindowProc(hwnd, message, wparam, lparam);
}

int64_t DmyWindow::DefWindowProc(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) {
  if (!pane_) return 0;
  // When a handler passes on the message it is handling, its original record, with its descriptor,
  // goes to the default handling; any other message gets a freshly built record.
  if (current_ != nullptr && current_->message == message) return pane_->Default(*current_);
  qk::Message m;
  m.hwnd = hwnd;
  m.message = message;
  m.wparam = wparam;
  m.lparam = lparam;
  return pane_->Default(m);
}

// Outside message handling there is no record, so this gives -1.
int DmyWindow::TakeMessageFd() { return current_ ? current_->fd.release() : -1; }

void DmyWindow::DebugPrint(const char* text) {
  if (!debug_ || text == nullptr) return;
  std::lock_guard<std::mutex> lock(debug_mu_);
  debug_text_ += text;
}

std::string DmyWindow::DebugText() const {
  std::lock_guard<std::mutex> lock(debug_mu_);
  return debug_text_;
}
