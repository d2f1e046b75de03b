#pragma once
// The command line: options written as -name or --name, with the value after "=" or as the
// next argument (booleans take only the "=" form); parsing stops at the first argument that is
// not an option or after "--".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace larkspan::app {

struct CommandLine {
  std::string data;
  std::int64_t uiPort = 0;
  std::int64_t port = 4001;
  bool noBrowser = false;
  bool noTray = false;
  bool registerLinks = true;
  std::vector<std::string> rest;  // arguments after the options
};

struct ParsedCommandLine {
  CommandLine cl;
  // Set when the process is to end now: 0 after -h/-help, 2 for a bad command line.
  std::optional<int> exitCode;
  // What to print on the error output in that case (an error line and the usage text).
  std::string output;
};

// The default data folder: "Larkspan" inside APPDATA, or the relative "Larkspan" without it.
std::string DefaultDataDir();

// Every option with its help text and default.
std::string Usage(const std::string& defaultData);

// args are the arguments after the program path.
ParsedCommandLine ParseCommandLine(std::span<const std::string> args, const std::string& defaultData);

// The last argument whose lower-case form starts with "larkspan:", kept as given, or "". Every
// argument counts, option values included.
std::string PendingLink(std::span<const std::string> args);

}  // namespace larkspan::app
