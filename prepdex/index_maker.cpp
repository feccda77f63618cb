/*
 * Implements the window-free side of the index maker: it reads and writes the three remembered
 * file names in an ini profile, runs MakeSearchFile and turns its code into text, and picks the
 * dialog or the command line from the argument count.
 */
#include "prepdex/index_maker.h"

#include <ostream>

#include "platform/ini_profile.h"
#include "platform/paths.h"
#include "seekbook/result_codes.h"
#include "seekbook/seekbook.h"

namespace qk::prepdex {

std::string GetResultMessage(int code) {
  return std::string(seekbook::ResultMessage(code));
}

IndexMakerProfile::IndexMakerProfile()
    : file_(paths::Join(paths::DataFolder(), "Prepdex.ini")) {}

IndexMakerPaths IndexMakerProfile::Load() const {
  IndexMakerPaths p;
  p.master = ini::GetString(file_, kSection, kMasterKey, "");
  p.definition = ini::GetString(file_, kSection, kDefinitionKey, "");
  p.output = ini::GetString(file_, kSection, kOutputKey, "");
  return p;
}

bool IndexMakerProfile::Save(const IndexMakerPaths& paths) const {
  bool ok = ini::WriteString(file_, kSection, kMasterKey, paths.master);
  // Each write is tried even after an earlier one fails; putting `&& ok` after the call keeps the
  // call from being skipped and keeps an earlier failure.
  ok = ini::WriteString(file_, kSection, kDefinitionKey, paths.definition) && ok;
  ok = ini::WriteString(file_, kSection, kOutputKey, paths.output) && ok;
  return ok;
}

ConvertResult Convert(const IndexMakerPaths& paths) {
  const int code =
      MakeSearchFile(paths.master.c_str(), paths.definition.c_str(), paths.output.c_str());
  return ConvertResult{code, GetResultMessage(code)};
}

CIndexMakerApp::CIndexMakerApp(DialogRunner run_dialog, std::ostream& err)
    : run_dialog_(std::move(run_dialog)), err_(err) {}

void CIndexMakerApp::InitInstance(const std::vector<std::string>& args) {
  if (args.empty()) {
    // With no runner set, the program exits with 0 and does nothing.
    exit_code_ = run_dialog_ ? run_dialog_() : 0;
    return;
  }
  // One or two arguments are an error; arguments past the third are ignored.
  if (args.size() < 3) {
    err_ << kUsage << "\n";
    exit_code_ = 1;
    return;
  }
  // No window on this path: it must run without a display.
  exit_code_ = MakeSearchFile(args[0].c_str(), args[1].c_str(), args[2].c_str());
  // The exit status keeps only the code's low byte: the text says which.
  if (exit_code_ != 0)
    err_ << "Prepdex: " << GetResultMessage(exit_code_) << " (" << exit_code_ << ")\n";
}

}  // namespace qk::prepdex
