// USB ids as text: "VVVV:PPPP", four hexadecimal digits each in any case, as sysfs gives a
// device's idVendor and idProduct and as --match takes them.
#pragma once

#include <string>

namespace usbid {

// 1 when `text` is such a pair, its halves then in `vid` and `pid` (either may be null); else 0.
int Parse(const std::string& text, std::string* vid = nullptr, std::string* pid = nullptr);

} // namespace usbid
