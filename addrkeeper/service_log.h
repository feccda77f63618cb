#pragma once
#include <string>

// The service's trace log: "_log/Addrkeeper_Log.txt" in the data folder.
// Tracing is on only while the "_log" folder exists (the service never makes
// it). A file above 999 999 bytes is emptied before the next line. Lines and
// network snapshots are serialised between threads and processes by an
// exclusive flock on the "_log" folder.
namespace addrkeeper {

// The log file path by the data-folder rule.
std::string ServiceLogPath();

// One line "[hh:mm:ss.mmm]\t<text>\n" (local time); the line is cut to 511
// bytes. Nothing happens when the folder is missing or the file cannot be
// opened.
void WriteServiceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends the output of "/usr/bin/ss -an" (started directly, no shell) to
// the log, waiting at most a few seconds for it. Nothing is written when the
// log is off or the program cannot be started.
void DumpNetstat();

// Runs argv[0] (an absolute path, no shell) with stdout appended to the open
// file `fd`, stdin and stderr on /dev/null. Kills it after `timeout_ms`.
// Returns true when it ran to its end within the limit; its exit status
// (-1 when killed by a signal) goes to `exit_status` when given.
bool RunWithOutputTo(int fd, const char* const argv[], int timeout_ms, int* exit_status = nullptr);

}  // namespace addrkeeper
