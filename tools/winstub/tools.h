// The stand-ins for the Windows tools the agent runs by name. Each takes the
// arguments after the program name, writes what the tool would print to
// `out`/`err`, and returns the exit status. They run inside the multi-call
// program (main.cc) and call each other in-process where one tool uses
// another (powershell's restart script runs schtasks).
#ifndef VARNEL_TOOLS_WINSTUB_TOOLS_H_
#define VARNEL_TOOLS_WINSTUB_TOOLS_H_

#include <ostream>
#include <string>
#include <vector>

namespace varnel::tools::winstub {

using Args = std::vector<std::string>;

int RunTasklist(const Args& args, std::ostream& out, std::ostream& err);
int RunTaskkill(const Args& args, std::ostream& out, std::ostream& err);
int RunSchtasks(const Args& args, std::ostream& out, std::ostream& err);
// Replaces the process with the command on success; returns only on error.
int RunCmd(const Args& args, std::ostream& out, std::ostream& err);
int RunPowershell(const Args& args, std::ostream& out, std::ostream& err);

// Upper-cased copy, for the tools' case-insensitive switches.
std::string Upper(std::string s);

}  // namespace varnel::tools::winstub

#endif  // VARNEL_TOOLS_WINSTUB_TOOLS_H_
