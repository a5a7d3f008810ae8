// varnel-devserver: the local service for tests, the demo and trying the
// agent out. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devserver/options.h"
#include "tools/devserver/server.h"

int main(int argc, char** argv) {
  using namespace varnel::tools::devserver;
  varnel::Result<Options> options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) {
    std::fprintf(stderr, "%s\n\n%s", options.error().message().c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Block the stop signals before any thread starts, so every thread
  // inherits the mask and sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  varnel::Result<std::unique_ptr<Server>> server = Server::Start(*options);
  if (!server.ok()) {
    std::fprintf(stderr, "varnel-devserver: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->Stop();
  std::fprintf(stderr, "varnel-devserver: stopped\n");
  return 0;
}
