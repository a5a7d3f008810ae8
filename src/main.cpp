// varnel: the per-user agent's one executable. Creates the process-wide
// keystore, records the build information and hands the command line to
// the dispatcher, whose result is the exit code.
#include <iostream>
#include <string>
#include <vector>

#include "build_info.h"
#include "cli/dispatch.h"
#include "keystore/keystore.h"

int main(int argc, char** argv) {
  using namespace varnel;
  keystore::InitProcessKeystore(keystore::NewFileStore());
  cli::ApplyBuildSettings(cli::BuildSettings{VARNEL_BUILD_VERSION, VARNEL_BUILD_COMMIT, VARNEL_BUILD_TIME,
                                             VARNEL_BUILD_UPDATE_PUBLIC_KEY});
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Dispatch(args, cli::DefaultOperations(), VARNEL_BUILD_VERSION, std::cout, std::cerr);
}
