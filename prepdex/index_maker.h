#pragma once
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// The index maker's logic, free of any window code: the command line, the
// remembered file names and the conversion with its message.
namespace qk::prepdex {

// Text shown for a MakeSearchFile result; "その他エラー" for codes without one.
std::string GetResultMessage(int code);

// The three file names the dialog remembers.
struct IndexMakerPaths {
  std::string master;
  std::string definition;
  std::string output;
};

// Profile "Prepdex.ini" in the data folder, section "FileInfo".
class IndexMakerProfile {
 public:
  static constexpr const char* kSection = "FileInfo";
  static constexpr const char* kMasterKey = "MasterFileName";
  static constexpr const char* kDefinitionKey = "IndexDefFileName";
  static constexpr const char* kOutputKey = "OutputFileName";

  // Default: the data folder's "Prepdex.ini".
  IndexMakerProfile();
  explicit IndexMakerProfile(std::string file) : file_(std::move(file)) {}

  // Missing keys read as empty.
  IndexMakerPaths Load() const;
  // False when the profile cannot be written.
  bool Save(const IndexMakerPaths& paths) const;
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

struct ConvertResult {
  int code;
  std::string message;
};

// Builds the search file on the caller's thread.
ConvertResult Convert(const IndexMakerPaths& paths);

// The program: three or more arguments build silently from the first three
// and the result becomes the exit status (modulo 256, as for any process); a
// failure also prints "Prepdex: <result text> (<code>)" on the error stream.
// None runs the dialog; one or two print the usage and give 1.
class CIndexMakerApp {
 public:
  using DialogRunner = std::function<int()>;
  CIndexMakerApp(DialogRunner run_dialog, std::ostream& err);

  // `args` without the program name.
  void InitInstance(const std::vector<std::string>& args);
  int ExitInstance() const { return exit_code_; }

  static constexpr const char* kUsage =
      "usage: Prepdex <master file> <index definition file> <output file>";

 private:
  DialogRunner run_dialog_;
  std::ostream& err_;
  int exit_code_ = 0;
};

}  // namespace qk::prepdex
