// The window code's text type: UTF-16, owned, growable.
#pragma once

#include <string>

using CString = std::wstring;

// UTF-8 text (the table of words, the causes) as the window shows it: UTF-16, each line break a
// CR LF, as message boxes and static controls break lines.
CString WindowText(const std::string& utf8);
