// Builds without the journal (Windows, or Linux without libsystemd): lines are printed as ever.
#include "station/journal.h"

namespace station {

int IsJournalStream(const char*, int) {
    return 0;
}

std::unique_ptr<IJournal> OpenJournal() {
    return nullptr;
}

std::unique_ptr<IServiceManager> OpenServiceManager() {
    return nullptr;
}

} // namespace station
