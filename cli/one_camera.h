// One camera, shown as a person at its port reads it: the version line, a progress bar, the
// outcome's text, and with --trace every byte in a file.
#pragma once

#include <string>

#include "station/run.h"

namespace cli {

// Updates `camera`; `tracePath` "" for no trace. The exit status.
int RunOne(const frontend::FoundCamera& camera, const std::string& tracePath,
           const station::RunSettings& settings);

} // namespace cli
