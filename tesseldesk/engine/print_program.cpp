/*
 * Starts the outside print program with an option and the code-info path, then waits in
 * one-millisecond slices, calling the pump between them; only exit code 1 counts as success.
 */
#include "tesseldesk/engine/print_program.h"

#include "platform/process.h"

namespace tesseldesk {

namespace {
constexpr int kSuccessExitCode = 1;
constexpr int kWaitSliceMs = 1;
}  // namespace

PrintRunResult CPrintProgramRunner::Run(const std::string& option, const std::string& code_info_path,
                                        const std::function<void()>& pump) const {
  auto process = qk::Process::SpawnPath(qk::paths::Join(folder_, kPrintProgramName), {option, code_info_path});
  if (!process) return PrintRunResult::kStartFailed;
  for (;;) {
    // An empty result means it still runs after the slice, so the loop pumps and waits again.
    if (auto code = process->Wait(kWaitSliceMs))
      return *code == kSuccessExitCode ? PrintRunResult::kSucceeded : PrintRunResult::kFailed;
    if (pump) pump();
  }
}

}  // namespace tesseldesk
