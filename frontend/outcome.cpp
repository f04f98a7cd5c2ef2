#include "frontend/outcome.h"

#include <iterator>

namespace outcome {

namespace {

constexpr Outcome kTable[] = {
    {kStatusFailed, -1, kNoBox, 0, kStatusFailed, false},
    {kStatusProgress, -1, kNoBox, -1, 0, false},
    {kStatusDone, texts::kTextUploadFinished, kWarningBox, 100, 0, true},
    {kStatusLinkError, texts::kTextLinkError, kErrorBox, 0, kStatusLinkError, true},
    {kStatusFileError, texts::kTextReadFileError, kErrorBox, 0, kStatusFileError, true},
    {kStatusRefused, texts::kTextUploadError, kErrorBox, 0, kStatusRefused, true},
    {kStatusVersion, -1, kNoBox, -1, 0, false},
    {kStatusTooLarge, texts::kTextReadFileError, kErrorBox, 0, kStatusTooLarge, true},
};

} // namespace

const Outcome* For(int code) {
    for (const Outcome& row : kTable)
        if (row.code == code) return &row;
    return nullptr;
}

} // namespace outcome
