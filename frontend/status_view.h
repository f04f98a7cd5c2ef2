// What a front end shows for one of the engine's statuses: the bar, the button, the state line,
// the box, the version line, whether the update has ended, and the command line's exit status.
// The window, the page and the command line draw it each in their own way.
#pragma once

#include <cstdint>

#include "frontend/outcome.h"

namespace frontend {

// A field that leaves what is shown as it is.
constexpr int kUnchanged = -1;
constexpr unsigned kVersionLineSize = 64;

struct StatusView {
    int progress = kUnchanged;  // the bar afterwards, 0 to 100
    bool buttonBack = false;    // the update button can be pressed again
    int stateText = kUnchanged; // the state line's new text (an index of texts::TextFor)
    int boxText = kUnchanged;   // the text of the box to show, kUnchanged for none
    outcome::Box box = outcome::kNoBox;
    // The update is over for the person: the button's clicks count again. The button can come
    // back before (a file read error during the update), but clicks wait until this.
    bool ends = false;
    bool retry = false; // trying again may help
    int exitCode = 0;   // the command line's exit status, when this ends the update
    char versionLine[kVersionLineSize] = {}; // shown below the bar when not empty
};

// The view of status `code` with its `value`. For the device's version (status 9), `dbVersion` is
// the image's database version, read while the worker waits, or nullptr when it could not be
// read: the file read error is then shown first (its box, the bar at 0, the button back), but the
// update goes on and the version line shows database version 0. A code that is not a status
// changes nothing.
StatusView ViewOfStatus(int code, unsigned value, const uint32_t* dbVersion = nullptr);

} // namespace frontend
