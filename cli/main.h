// kestrix-update's command line, after the system's entry point (main_posix.cpp,
// main_win32.cpp) has made its arguments UTF-8.
#pragma once

#include <string>
#include <vector>

namespace cli {

// `args` without the program's name; the exit status.
int Main(const std::vector<std::string>& args);

} // namespace cli
