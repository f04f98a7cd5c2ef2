// The window code's text type: UTF-16, owned, growable.
#pragma once

#include <string>

using CString = std::wstring;
