// veskctl: a command-line client of the veskservice daemon. See --help.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "arguments.h"
#include "commands.h"

int main(int argc, char** argv) {
  veskctl::Arguments args;
  std::string error;
  if (!veskctl::ParseArguments(argc - 1, argv + 1, &args, &error)) {
    std::fprintf(stderr, "veskctl: %s\n", error.c_str());
    return veskctl::kExitUsage;
  }
  if (args.help) {
    std::fputs(veskctl::HelpText(args.command).c_str(), stdout);
    return veskctl::kExitOk;
  }
  if (args.version) {
    std::fputs(veskctl::VersionText().c_str(), stdout);
    return veskctl::kExitOk;
  }
  if (!veskctl::CheckOutputTarget(args, isatty(STDOUT_FILENO) == 1, &error)) {
    std::fprintf(stderr, "veskctl: %s\n", error.c_str());
    return veskctl::kExitUsage;
  }
  // A closed output (veskctl ... | head) ends the command quietly through a
  // failed write (EPIPE), after the stream's Disable and Close.
  signal(SIGPIPE, SIG_IGN);
  return veskctl::RunCommand(args);
}
