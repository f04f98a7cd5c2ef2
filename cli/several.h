// Several cameras at once (--all, several --port): each camera its own session and thread, one
// line of output per camera, a summary at the end.
#pragma once

#include <vector>

#include "station/run.h"

namespace cli {

// Updates every camera at once. The exit status: 0 when each was updated, else the status of the
// first one, in the order given, that was not.
int RunSeveral(const std::vector<frontend::FoundCamera>& cameras,
               const station::RunSettings& settings);

} // namespace cli
