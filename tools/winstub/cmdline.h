// Parsing of the command lines the stand-ins receive as single texts: the
// line that cmd.exe runs and the task command line schtasks stores.
//
// Only what the agent's task line needs is understood: words, double quotes
// that group (and are removed), output redirection to a file (">", ">>",
// "1>", "1>>", "2>", "2>>") and "2>&1"/"1>&2". Everything that would need a
// real shell (pipes, command chaining, grouping, input redirection, escapes,
// variable expansion) is refused, so nothing runs other than what was named.
#ifndef VARNEL_TOOLS_WINSTUB_CMDLINE_H_
#define VARNEL_TOOLS_WINSTUB_CMDLINE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace varnel::tools::winstub {

// One redirection, applied in the order written.
struct Redirection {
  int fd = 1;            // the descriptor redirected (1 or 2)
  std::string path;      // target file; empty when duplicating
  bool append = false;   // ">>" rather than ">"
  int dup_of = -1;       // for "2>&1": the descriptor copied (1 or 2)
};

struct CommandLine {
  std::vector<std::string> argv;  // program first
  std::vector<Redirection> redirections;
};

// Splits a command text into words and redirections. Errors name the
// offending syntax.
Result<CommandLine> ParseCommandLine(std::string_view text);

// What follows cmd.exe's switches: `args` joined with blanks, its leading
// switches (/d, /s, /q, /c or /k, any case) removed, and the outer quotes
// removed the way the interpreter does it. Fails when there is no /c or /k.
Result<std::string> CmdCommandText(const std::vector<std::string>& args);

// Splits a task command line into its program (quotes removed) and the raw
// rest of the line after the blank that follows it.
struct ProgramAndRest {
  std::string program;
  std::string rest;
};
ProgramAndRest SplitProgram(std::string_view line);

}  // namespace varnel::tools::winstub

#endif  // VARNEL_TOOLS_WINSTUB_CMDLINE_H_
