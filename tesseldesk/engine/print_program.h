#pragma once
#include <functional>
#include <string>

#include "platform/paths.h"

// The setting-code print program: an outside program that shows or prints
// the codes of the code-info file (code_info_file.h). It is not part of this
// suite; it is looked up in the program folder only, by its fixed name.
namespace tesseldesk {

inline constexpr char kPrintProgramName[] = "TesselBcdCtrl";
inline constexpr char kPrintPreviewOption[] = "-BCDPREVIEW";
inline constexpr char kPrintOption[] = "-BCDPRINT";

enum class PrintRunResult {
  kStartFailed,  // the program is missing or cannot be started
  kSucceeded,    // it ended with exit code 1
  kFailed,       // it ended with any other code, or was killed
};

class CPrintProgramRunner {
 public:
  // `program_folder`: where the program is looked up (tests pass their own).
  explicit CPrintProgramRunner(std::string program_folder = qk::paths::ProgramFolder())
      : folder_(std::move(program_folder)) {}

  // Starts "<program folder>/TesselBcdCtrl" with the arguments `option` and
  // `code_info_path` (an argument vector: no shell, no quoting), in the
  // caller's current folder, and waits for its end. While it runs, `pump`
  // (when given) is called about every millisecond so the caller's windows
  // keep repainting.
  PrintRunResult Run(const std::string& option, const std::string& code_info_path,
                     const std::function<void()>& pump = {}) const;

 private:
  std::string folder_;
};

}  // namespace tesseldesk
