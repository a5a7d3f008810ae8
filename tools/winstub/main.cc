// varnel-winstub: one program behind the names schtasks, tasklist,
// taskkill, cmd.exe, powershell and pwsh. It picks the tool by the name it
// was started as, or by its first argument ("varnel-winstub schtasks ...").
#include <iostream>
#include <string>

#include "tools/winstub/tools.h"

int main(int argc, char** argv) {
  using namespace varnel::tools::winstub;
  std::string name = argc > 0 ? argv[0] : "";
  name = name.substr(name.find_last_of('/') + 1);
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (name == "varnel-winstub" && !args.empty()) {
    name = args.front();
    args.erase(args.begin());
  }
  std::string tool = Upper(name);
  if (tool.size() > 4 && tool.ends_with(".EXE")) tool.resize(tool.size() - 4);
  int code = 1;
  if (tool == "SCHTASKS") {
    code = RunSchtasks(args, std::cout, std::cerr);
  } else if (tool == "TASKLIST") {
    code = RunTasklist(args, std::cout, std::cerr);
  } else if (tool == "TASKKILL") {
    code = RunTaskkill(args, std::cout, std::cerr);
  } else if (tool == "CMD") {
    code = RunCmd(args, std::cout, std::cerr);
  } else if (tool == "POWERSHELL" || tool == "PWSH") {
    code = RunPowershell(args, std::cout, std::cerr);
  } else {
    std::cerr << "varnel-winstub: unknown tool \"" << name
              << "\" (use schtasks, tasklist, taskkill, cmd.exe, powershell or pwsh)\n";
    return 2;
  }
  std::cout.flush();
  return code;
}
