// The command line of kestrix-update.
#pragma once

#include <string>
#include <vector>

namespace cli {

constexpr int kExitUsage = 64;

struct Options {
    std::vector<std::string> ports; // device paths (Linux) or COMn (Windows), in the order given
    std::string image;              // empty: the embedded image
    std::string match;    // narrows the cameras found: a comma list of VVVV:PPPP or product texts
    std::string log;      // --watch: results also appended to this file
    std::string trace;    // one camera: every byte and notification written here
    bool logJson = false; // --log-format json: one JSON object per line
    std::string stationName; // --watch: the station's name in its JSON log (default: host name)
    std::string statePath;   // --watch: what the station keeps across its restarts
    bool allowOld = false;   // a camera that leaves the version query unanswered is still updated
    bool all = false;        // every camera found
    bool list = false;       // print the cameras found and exit
    bool watch = false;      // update each camera as it is plugged in, until stopped
    bool events = false;
    bool help = false;
    bool version = false;
};

// Parses argv (without the program name). Returns 1, or 0 with a one-line `error`.
int ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error);

// The match that chooses the cameras: --match as given, else the build's camera ids (`buildIds`,
// as KESTRIX_USB_IDS). --all and --watch need one of them; 1, or 0 with a one-line `error`.
int ResolveMatch(Options* opt, const char* buildIds, std::string* error);

// 1 when every item of a comma list is a product text or well-formed USB ids (VVVV:PPPP, four hex
// digits each); else 0 with `error` naming the item.
int CheckMatchList(const std::string& list, std::string* error);

const char* UsageText();

// The tool's version, the built-in image's database version and size, the vendor and the
// copyright (when the build has one), a line each.
std::string VersionText();

} // namespace cli
