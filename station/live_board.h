// Live lines of several cameras on a terminal, redrawn in place. The view fits the terminal as it
// is at each redraw: every line cut to its width, so that moving the cursor back up lands where
// the view began, and, with more cameras than rows, a compact view of counts and of the cameras
// that are running or have failed instead of a view that scrolls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"

namespace station {

struct BoardLine {
    std::string text; // UTF-8
    bool notable;     // running or failed: kept in the compact view
};

// The columns that `utf8` takes on a terminal (East Asian wide characters take two).
int DisplayWidth(const std::string& utf8);
// The longest start of `utf8` that takes at most `columns`, never splitting a character.
std::string CutToWidth(const std::string& utf8, int columns);

// What to show of `lines` in `size`: all of them when they fit (one row is kept for the cursor),
// else `counts` followed by as many notable lines as fit.
std::vector<std::string> FitView(const std::vector<BoardLine>& lines, const std::string& counts,
                                 platform::TerminalSize size);

class CLiveBoard {
  public:
    // `write` puts text on standard error, in turn with every other writer of the terminal.
    explicit CLiveBoard(std::function<void(const std::string&)> write)
        : m_write(std::move(write)) {}
    // Redraws the view over the one drawn before.
    void Draw(const std::vector<BoardLine>& lines, const std::string& counts);
    void Draw(const std::vector<BoardLine>& lines, const std::string& counts,
              platform::TerminalSize size);
    // Takes the view off the screen, so that a line can be printed where it was.
    void Erase();
    void Erase(platform::TerminalSize size);

  private:
    // The text that moves the cursor back to where the last view began.
    std::string Back(platform::TerminalSize size) const;

    std::function<void(const std::string&)> m_write;
    std::vector<int> m_widths; // display width of each line drawn last
};

} // namespace station
