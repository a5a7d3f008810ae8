// cmd.exe: runs the one command of "/c <line>" without a shell: the line is
// parsed (cmdline.h), its output redirections are applied, and the program
// replaces this process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "tools/winstub/cmdline.h"
#include "tools/winstub/tools.h"

namespace varnel::tools::winstub {
namespace {

Error Apply(const Redirection& r) {
  int fd = r.dup_of;
  if (!r.path.empty()) {
    fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (r.append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return Error::New("open " + r.path + ": " + std::strerror(errno));
  }
  if (::dup2(fd, r.fd) < 0) return Error::New(std::string("redirect: ") + std::strerror(errno));
  if (!r.path.empty()) ::close(fd);
  return Error();
}

}  // namespace

int RunCmd(const Args& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && args[0] == "/?") {
    out << "CMD.EXE [/D] [/S] [/Q] /C \"\"program\" args [>> \"file\"] [2>&1]\"\n\n"
           "Runs one program with output redirection to files; pipes, chaining and\n"
           "variables are not supported by this stand-in.\n";
    return 0;
  }
  Result<std::string> text = CmdCommandText(args);
  if (!text.ok()) {
    err << "cmd.exe: " << text.error().message() << "\n";
    return 1;
  }
  Result<CommandLine> line = ParseCommandLine(*text);
  if (!line.ok()) {
    err << "cmd.exe: " << line.error().message() << "\n";
    return 1;
  }
  out.flush();
  err.flush();
  for (const Redirection& r : line->redirections) {
    if (Error e = Apply(r); !e.ok()) {
      std::cerr << "The system cannot find the path specified. (" << e.message() << ")\n";
      return 1;
    }
  }
  std::vector<char*> argv;
  for (std::string& a : line->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  // Written after the redirections, where the interpreter's own error goes.
  std::cerr << "'" << line->argv[0] << "' is not recognized as an internal or external command,\n"
            << "operable program or batch file.\n";
  std::cerr.flush();
  // The interpreter's own code for this (9009) does not fit in an exit
  // status here; 127 is what shells use for a command that was not found.
  return 127;
}

}  // namespace varnel::tools::winstub
