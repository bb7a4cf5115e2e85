/*
 * Chooses by the first argument alone between printing help, a single get or set request and
 * serving; with no arguments it serves. The exit status is the chosen function's own result, 0 for
 * help and 2 for an unknown option.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "daemon.h"

namespace {

constexpr char kUsage[] =
    "usage: kavren_audiod [BUNDLE...]                serve plug-in bundles on PipeWire\n"
    "       kavren_audiod get [--bundle ID] [--scope S] OBJECT SELECTOR\n"
    "       kavren_audiod set [--bundle ID] [--scope S] OBJECT SELECTOR VALUE\n"
    "Without BUNDLE it serves every *.driver in $XDG_DATA_HOME/kavren/audio-plugins and the\n"
    "installed plug-in folder. get and set reach the running daemon's plug-in (the first one\n"
    "unless --bundle names its identifier); OBJECT, SCOPE and SELECTOR are numbers or codes.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Hands over the verb with the rest, so control_command finds get or set in args[0].
  if (!args.empty() && (args[0] == "get" || args[0] == "set")) return kavren::audiod::control_command(args);
  if (!args.empty() && args[0].starts_with("-")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return kavren::audiod::serve(args);
}
