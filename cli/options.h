// The command line of kestrix-update.
#pragma once

#include <string>
#include <vector>

namespace cli {

constexpr int kExitUsage = 64;

struct Options {
    std::vector<std::string> ports; // device paths (Linux) or COMn (Windows), in the order given
    std::string image;              // empty: the embedded image
    std::string match;              // narrows the cameras found: "VVVV:PPPP" or a product text
    std::string log;                // --watch: results also appended to this file
    std::string trace;              // one camera: every byte and notification written here
    bool all = false;               // every camera found
    bool list = false;              // print the cameras found and exit
    bool watch = false;             // update each camera as it is plugged in, until stopped
    bool events = false;
    bool help = false;
    bool version = false;
};

// Parses argv (without the program name). Returns 1, or 0 with a one-line `error`.
int ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error);

// "COM7", "com12", "\\.\COM3" -> the number; 0 when `port` is not such a name.
int ComPortNumber(const std::string& port);

const char* UsageText();

// The tool's version and the built-in image's database version and size, two lines.
std::string VersionText();

} // namespace cli
