// The command-line modes of NorvaineConfig.
#pragma once
#include <string>
#include <vector>

struct ConfigCommandLine {
    bool deleteEntry = false; // first file parameter "delete", in any case
    bool silent = false;      // the raw command line ends with " /m"
};

// args: the parsed arguments without the program name; raw: the command line
// as the process received it.
ConfigCommandLine ParseConfigCommandLine(const std::vector<std::string> &args, const std::string &raw);

// A start that shows no window does what " /m" does: opens or creates the
// entry and restamps it. Unless silent, it says so on stderr with the reason.
void StartWithoutWindow(const ConfigCommandLine &cmd, const char *reason);
