#include "frontend/status_view.h"

#include "frontend/texts.h"

namespace frontend {

namespace {

constexpr int kBarFull = 100;

// The bar, the button, the box and the state line of a row of the outcome table.
void ShowRow(const outcome::Outcome& row, unsigned value, StatusView* view) {
    if (row.progress >= 0)
        view->progress = row.progress;
    else if (row.code == kStatusProgress)
        view->progress = value > kBarFull ? kBarFull : static_cast<int>(value);
    if (!row.ends) return;
    view->buttonBack = true;
    view->boxText = row.textIndex;
    view->box = row.box;
    if (row.code == kStatusDone) view->stateText = texts::kTextStateDone;
}

} // namespace

StatusView ViewOfStatus(int code, unsigned value, const uint32_t* dbVersion) {
    StatusView view;
    if (code == kStatusVersion) {
        if (!dbVersion) ShowRow(*outcome::For(kStatusFileError), 0, &view);
        texts::FormatVersionLine(value, dbVersion ? *dbVersion : 0, view.versionLine,
                                 sizeof view.versionLine);
        return view;
    }
    const outcome::Outcome* row = outcome::For(code);
    if (!row) return view;
    ShowRow(*row, value, &view);
    view.ends = row->ends;
    view.retry = row->retry;
    view.exitCode = row->exitCode;
    return view;
}

} // namespace frontend
