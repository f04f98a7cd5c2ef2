// Why an update ended, in one plain line for a support person: the session's end cause in words.
// The one place the command line words it, for one camera, several and the station alike.
#pragma once

#include <string>

#include "engine/end_cause.h"

namespace frontend {

// One line without a newline ("no reply to block 17 of 1358 within 10 s"); "" when there is
// nothing to add (a success, a stop by the user, nothing recorded).
std::string DescribeEnd(const flash::EndCause& end);

} // namespace frontend
