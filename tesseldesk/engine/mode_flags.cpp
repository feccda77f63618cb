/*
 * Keeps the hidden and quiet modes as two atomic flags, set once and read from any thread without
 * a lock; ResetModes clears both for tests.
 */
#include "tesseldesk/engine/mode_flags.h"

#include <atomic>

namespace tesseldesk {
namespace {

std::atomic<bool> g_hidden{false};
std::atomic<bool> g_quiet{false};

}  // namespace

void SetHiddenMode() { g_hidden = true; }
bool IsHiddenMode() { return g_hidden; }
void SetQuietMode() { g_quiet = true; }
bool IsQuietMode() { return g_quiet; }

namespace testing {
void ResetModes() {
  g_hidden = false;
  g_quiet = false;
}
}  // namespace testing

}  // namespace tesseldesk
