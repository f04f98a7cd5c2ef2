/*
 * Splits the text at its first colon and accepts it only when both halves are four hexadecimal
 * digits; on a refusal the outputs stay untouched.
 */
#include "serial/usb_id.h"

#include <algorithm>
#include <cctype>

namespace usbid {
namespace {

constexpr size_t kDigits = 4;

bool IsHalf(const std::string& text) {
    return text.size() == kDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

} // namespace

int Parse(const std::string& text, std::string* vid, std::string* pid) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return 0;
    // A second colon stays in `p`, so "1234:5678:9" fails the length check.
    const std::string v = text.substr(0, colon), p = text.substr(colon + 1);
    if (!IsHalf(v) || !IsHalf(p)) return 0;
    if (vid) *vid = v;
    if (pid) *pid = p;
    return 1;
}

} // namespace usbid
