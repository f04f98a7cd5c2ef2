#include "cli/options.h"

#include <cctype>

#include "build_info.h"

namespace cli {

const char* UsageText() {
    return "usage: kestrix-update --port DEVICE [--image FILE] [--events]\n"
           "  --port DEVICE  the camera's serial port: a device path such as /dev/ttyACM0,\n"
           "                 or COMn on Windows (there, without it, the camera is looked for)\n"
           "  --image FILE   the update image to send (default: the built-in image)\n"
           "  --events       print every status notification as 'status CODE VALUE'\n"
           "  --version      print the tool's version and the built-in image's database version\n";
}

std::string VersionText() {
    return "kestrix-update " KESTRIX_TOOL_VERSION "\nbuilt-in image: database version " +
           std::to_string(KESTRIX_IMAGE_DB_VERSION) + ", " + std::to_string(KESTRIX_IMAGE_SIZE) +
           " bytes\n";
}

int ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
    *out = Options{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* target = nullptr;
        std::string value;
        const size_t eq = a.find('=');
        const std::string name = a.compare(0, 2, "--") == 0 ? a.substr(0, eq) : a;
        if (name == "--port")
            target = &out->port;
        else if (name == "--image")
            target = &out->image;
        else if (a == "--events") {
            out->events = true;
            continue;
        } else if (a == "--help" || a == "-h") {
            out->help = true;
            continue;
        } else if (a == "--version") {
            out->version = true;
            continue;
        } else {
            *error = "unknown argument '" + a + "'";
            return 0;
        }
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            *error = name + " needs a value";
            return 0;
        }
        if (value.empty()) {
            *error = name + " needs a value";
            return 0;
        }
        *target = value;
    }
    return 1;
}

int ComPortNumber(const std::string& port) {
    std::string s = port;
    if (s.compare(0, 4, "\\\\.\\") == 0) s = s.substr(4);
    if (!s.empty() && s.back() == ':') s.pop_back();
    if (s.size() < 4 || std::toupper(static_cast<unsigned char>(s[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(s[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(s[2])) != 'M')
        return 0;
    int n = 0;
    for (size_t i = 3; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])) || n > 9999) return 0;
        n = n * 10 + (s[i] - '0');
    }
    return n;
}

} // namespace cli
