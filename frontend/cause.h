// Why an update ended, in one plain line: the session's end cause in words. The one place it is
// worded, for every door: in the person's language on a screen, in English for the records that a
// support person or a collector reads (the trace, the log, the journal).
#pragma once

#include <cstdint>
#include <string>

#include "engine/end_cause.h"

namespace frontend {

// One line without a newline ("no reply to block 17 of 1358 within 10 s"); "" when there is
// nothing to add (a success, a stop by the user, nothing recorded).
std::string DescribeEnd(const flash::EndCause& end, uint16_t lang = 0x0409);

} // namespace frontend
