/*
 * Builds the text the program prints on stderr from a StartReport. The serving line comes from the
 * two ports in the settings and the table path, and the exit text is chosen by error code. Ports
 * pass through BoundPort before they are printed.
 */
#include "addrkeeper/start_messages.h"

#include <cstdio>

namespace addrkeeper {
namespace {

constexpr char kProgram[] = "Addrkeeper: ";

}  // namespace

const char kUsage[] =
    "usage: Addrkeeper [-RP <registration port, 1-65535>] [-QP <query port, 1-65535>] "
    "[-DT <delete term in days, 1 or more>] [-DM <delete term in minutes, 0 or more; 0 uses -DT>] "
    "[-OW ENABLE|DISABLE]";

std::string ServingLine(const StartReport& r) {
  return kProgram + std::string("registrations on UDP port ") +
         std::to_string(BoundPort(r.settings.registry_port)) + ", queries on UDP port " +
         std::to_string(BoundPort(r.settings.query_port)) + ", table " + r.paths.xml_file;
}

std::string ExitLines(int code, const StartReport& r) {
  const std::string program = kProgram;
  switch (code) {
    case 0:
      return "";
    case ERRCODE_PARAM_NUMBER:
    case ERRCODE_PARAM_SAME_PORT:
    case ERRCODE_PARAM_OPTION:
      // The refusal text from the report is used as it stands. The usage line follows after one
      // '\n', and PrintProgramLines adds the final line end.
      return program + r.refusal + "\n" + kUsage;
    case ERRCODE_START_RECV_THREAD:
      return program + "cannot open UDP port " +
             std::to_string(BoundPort(r.settings.registry_port)) +
             " for registrations (in use, or not allowed)";
    case ERRCODE_START_ANSWER_THREAD:
      return program + "cannot open UDP port " + std::to_string(BoundPort(r.settings.query_port)) +
             " for queries (in use, or not allowed)";
    case ERRCODE_THREAD_RUNNING_RECV:
      return program + "the registration worker ended; stopping with code 301";
    case ERRCODE_THREAD_RUNNING_ANSWER:
      return program + "the query worker ended; stopping with code 302";
    // Any code not listed above, unknown ones included, gets this line.
    default:
      return program + "cannot set up its stop signals, timers or events";
  }
}

void PrintProgramLines(const std::string& text) {
  if (text.empty()) return;
  std::fprintf(stderr, "%s\n", text.c_str());
  // Flushed at once, so a reader of the pipe gets the line while the program is still running.
  std::fflush(stderr);
}

}  // namespace addrkeeper
