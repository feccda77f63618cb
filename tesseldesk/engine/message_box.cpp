/*
 * Routes every engine message box through one Prompter, held in a process-wide shared pointer
 * guarded by a mutex. The quiet variants return their default answer at once when quiet mode is
 * on.
 */
#include "tesseldesk/engine/message_box.h"

#include <mutex>

#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/mode_flags.h"

namespace tesseldesk {
namespace {

std::mutex g_mu;
std::shared_ptr<Prompter> g_prompter;

// A copy is returned, so the prompter stays alive through Ask even if SetPrompter replaces it
// meanwhile.
std::shared_ptr<Prompter> Current() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_prompter;
}

}  // namespace

std::shared_ptr<Prompter> SetPrompter(std::shared_ptr<Prompter> prompter) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::swap(g_prompter, prompter);
  return prompter;
}

int ShowMessageBox(const std::string& text, unsigned type) {
  std::shared_ptr<Prompter> p = Current();
  return p ? p->Ask(text, type) : 0;
}

int QuietMessageBoxText(const std::string& text, unsigned type, int answer) {
  if (IsQuietMode()) return answer;
  std::shared_ptr<Prompter> p = Current();
  return p ? p->Ask(text, type) : answer;
}

int QuietMessageBox(uint32_t string_id, unsigned type, int answer) {
  if (IsQuietMode()) return answer;
  // Quiet mode is checked before the string is looked up, so a quiet call does no text lookup.
  return QuietMessageBoxText(EngineText(string_id), type, answer);
}

}  // namespace tesseldesk
