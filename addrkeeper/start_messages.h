#pragma once
#include <string>

#include "addrkeeper/service.h"

// The lines the Addrkeeper program prints on stderr (its trace log is
// separate): once it serves, what it serves; when it ends with an error code,
// why.
namespace addrkeeper {

// The start arguments and what each takes.
extern const char kUsage[];

// "Addrkeeper: registrations on UDP port <n>, queries on UDP port <n>, table
// <file>".
std::string ServingLine(const StartReport& report);

// Why the program ends with `code` ("" for 0): for refused arguments (100,
// 101, 199) the refusal and then the usage line; for the others one line.
// Lines are separated by '\n', with none at the end.
std::string ExitLines(int code, const StartReport& report);

// Writes the text and a line end to stderr; nothing for "".
void PrintProgramLines(const std::string& text);

}  // namespace addrkeeper
