#include "frontend/outcome.h"

#include <iterator>

namespace outcome {

namespace {

constexpr Outcome kTable[] = {
    {kStatusFailed, -1, kNoBox, 0, kStatusFailed, false, false},
    {kStatusProgress, -1, kNoBox, -1, 0, false, false},
    {kStatusDone, texts::kTextUploadFinished, kWarningBox, 100, 0, true, false},
    {kStatusLinkError, texts::kTextLinkError, kErrorBox, 0, kStatusLinkError, true, true},
    {kStatusFileError, texts::kTextReadFileError, kErrorBox, 0, kStatusFileError, true, true},
    {kStatusRefused, texts::kTextUploadError, kErrorBox, 0, kStatusRefused, true, true},
    {kStatusVersion, -1, kNoBox, -1, 0, false, false},
    // The camera cannot take this image: its own words, and no retry that could never work.
    {kStatusTooLarge, texts::kTextTooSmall, kErrorBox, 0, kStatusTooLarge, true, false},
};

} // namespace

const Outcome* For(int code) {
    for (const Outcome& row : kTable)
        if (row.code == code) return &row;
    return nullptr;
}

} // namespace outcome
