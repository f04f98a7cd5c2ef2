// What each status means to a person: the text it shows, the box it shows it in, the command
// line's exit code, and whether it ends the update. One table for every front end.
#pragma once

#include "engine/status.h"
#include "frontend/texts.h"

namespace outcome {

enum Box : int { kNoBox = 0, kErrorBox, kWarningBox };

struct Outcome {
    int code;      // the status
    int textIndex; // the text it shows; -1: none
    Box box;       // how the window shows that text
    int progress;  // the bar afterwards; -1: unchanged (the status's value for progress)
    int exitCode;  // the command line's exit status when this ends the update
    bool ends;     // the update is over for the user: the button comes back
    bool retry;    // trying again may help (not for a camera too small for the image)
};

// The row of `code`; nullptr for a code that is not a status.
const Outcome* For(int code);

} // namespace outcome
