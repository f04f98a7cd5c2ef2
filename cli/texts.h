// The window's texts as kestrix-update prints them.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// Text `index` of the table in `lang`, with LF line ends and a final newline.
std::string Text(uint16_t lang, int index);

// The first line of `text`, without its newline.
std::string FirstLine(const std::string& text);

} // namespace cli
