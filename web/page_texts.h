// The texts that only the web page shows, in the text table's four languages. The page takes
// every other text from the table itself.
#pragma once

#include <cstdint>

namespace page_texts {

enum PageTextIndex : int {
    kPageConnect = 0,     // the button that asks the browser for the camera's port
    kPageUnsupported = 1, // a browser without Web Serial
    kPageInsecure = 2,    // a page opened over plain HTTP, where no browser offers Web Serial
    kPageChoose = 3,      // state line: no port granted yet
    kPageNoneChosen = 4,  // the chooser closed without a choice, or with nothing to choose
    kPageRetry = 5,       // the failure's panel: the button that starts the update again
    kPageDoNotUnplug = 6, // beside the bar while the update runs
    kPageNoAnswer = 7,    // the version line's device version when the camera did not answer
    kPageAbout = 8,       // before the page's own version and its vendor's name
    kPageSaveLog = 9,     // the button that saves the last update's support log
    kPageTextCount = 10,
};

// The zero-terminated UTF-16 text at `index` for `langId` (a language identifier of
// frontend/texts.h; any other gives English). An index outside the table gives the empty text.
const char16_t* PageTextFor(uint16_t langId, int index);

} // namespace page_texts
