#pragma once
// The hidden window of a host program (class "DmyWindow", titled with the
// channel name): the proxy finds a host by it and drives it with the host
// window messages. Every message goes to the virtual OnMessage; derived
// windows override it and pass what they do not handle to DefWindowProc.
//
// A window belongs to the thread that created it: its messages are handled
// while that thread runs its message loop (qk::ThreadQueue).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/export.h"

namespace qk {
struct Message;
}

class QK_EXPORT DmyWindow {
 public:
  static constexpr const char* kClassName = "DmyWindow";

  // Debug off.
  DmyWindow();
  // Nonzero `debug` keeps every DebugPrint text (the Windows form showed
  // them in a visible pane).
  explicit DmyWindow(int debug);
  virtual ~DmyWindow();
  DmyWindow(const DmyWindow&) = delete;
  DmyWindow& operator=(const DmyWindow&) = delete;

  // Creates the window owned by the calling thread. 1 on success, 0 on
  // failure (also when this object already has a window).
  int Create(const char* title);
  // Destroys the window (WM_DESTROY reaches OnMessage first).
  void Destroy();

  // 0 while there is no window.
  uint32_t GetHandle() const;
  bool SetTimer(uint32_t id, uint32_t elapse_ms);
  bool KillTimer(uint32_t id);

  // The window procedure; the default is DefWindowProc.
  virtual int64_t OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam);

  // Appends the text to the debug pane; nothing without debug.
  void DebugPrint(const char* text);
  std::string DebugText() const;

 protected:
  // Default handling: WM_CLOSE destroys the window, everything else gives 0.
  int64_t DefWindowProc(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam);
  // The descriptor that came with the message being handled (WM_HOST_SOCKET),
  // handed over to the caller, or -1.
  int TakeMessageFd();

 private:
  class Pane;
  std::unique_ptr<Pane> pane_;
  qk::Message* current_ = nullptr;
  int debug_ = 0;
  mutable std::mutex debug_mu_;
  std::string debug_text_;
};
