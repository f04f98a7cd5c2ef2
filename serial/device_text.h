// Strings that come from a device (USB descriptors, a sysfs attribute) shown to people: a device
// must not be able to drive the terminal or break a log line, so control characters and bytes
// that are not UTF-8 become '?'.
#pragma once

#include <string>

namespace devicetext {

// `text` with every control character (C0, DEL, C1) and every byte of an invalid, overlong or
// surrogate UTF-8 sequence replaced by '?'; valid characters stay as they are. "" stays "".
std::string Shown(const std::string& text);

} // namespace devicetext
