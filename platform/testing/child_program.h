#pragma once
// A program of the build run as a child process with its stderr captured,
// for tests that check what a real program prints and how it ends.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qk::testing {

// The path of a program in the build's program folder ($QK_TEST_BIN_DIR).
std::string BuiltProgram(const std::string& name);

// The environment changes a child starts with.
struct ChildEnvironment {
  std::vector<std::string> set;    // "NAME=value", added or replacing
  std::vector<std::string> unset;  // names removed
};

class ChildProgram {
 public:
  // Starts `path` with `args` as argv[1..], this process's environment
  // changed by `env`, stdin and stdout on /dev/null and stderr on a pipe.
  ChildProgram(const std::string& path, const std::vector<std::string>& args,
               const ChildEnvironment& env = {});
  // Kills a child still running and reaps it.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next stderr line without its line end; "" when none comes within
  // `timeout_ms` or stderr ends first (a last line without an end counts).
  std::string ReadErrorLine(int timeout_ms = 20000);
  // Waits for the end, reading stderr meanwhile. The exit code, 128 + the
  // signal number for a child killed by a signal, or -1 on time-out.
  int Wait(int timeout_ms = 60000);
  // Everything the child wrote to stderr that no ReadErrorLine took.
  const std::string& error_text() const { return err_; }

 private:
  // Reads what is there, waiting at most `timeout_ms`; false at the end.
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

// Runs a program to its end: its exit status and first stderr line.
struct ProgramResult {
  int status = -1;
  std::string first_error_line;
};
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ChildEnvironment& env = {}, int timeout_ms = 60000);

}  // namespace qk::testing
