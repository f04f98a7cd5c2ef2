/*
 * Turns the command line into an Options and supplies the help and version texts. ParseOptions
 * looks each argument up in a table of flags and then in one of options with a value, whose rows
 * say which field to set or which function takes the value. After the last argument it checks the
 * joined --match list and the log format, then holds what was given, as bits, against a table of
 * refused combinations. ResolveMatch is a later step on the parsed Options: it fills in the
 * build's own USB ids where no --match was given.
 */
#include "cli/options.h"

#include "build_info.h"
#include "serial/com_name.h"
#include "serial/usb_id.h"

namespace cli {

// clang-format off
// What both systems' help says alike.
#define KX_USAGE_ABOUT \
    "       kestrix-update --help | --version\n" \
    "\n" \
    "Updates Kestrix dashboard cameras over their serial ports with the built-in image\n" \
    "(or another one), as the Update.exe window does.\n" \
    "\n" \
    "options:\n"
// Apart from KX_USAGE_ABOUT because each system lists its own options between the two.
#define KX_USAGE_EVENTS_TO_VERSION \
    "  --events       print every status notification as 'status CODE VALUE'\n" \
    "                 ('DEVICE status CODE VALUE' for several cameras)\n" \
    "  --trace FILE   one camera: write every byte to and from it to FILE (replaced if\n" \
    "                 it exists), one line per read or write: milliseconds since the\n" \
    "                 start, tx or rx, the bytes in hex; and each status notification\n" \
    "  --help         this text\n" \
    "  --version      the tool's version, its vendor and the built-in image's database\n" \
    "                 version\n"
#define KX_USAGE_STATUSES \
    "exit status:\n" \
    "  0    every camera was updated\n" \
    "  4    link error (port, cable, camera), or no camera\n" \
    "  5    the image cannot be read\n" \
    "  7    the camera refused the update\n" \
    "  10   the image is too large for the camera\n" \
    "  64   usage error\n"
// Apart from KX_USAGE_STATUSES because each system puts its own stop statuses between the two,
// such as 149 on Windows and 143 elsewhere.
#define KX_USAGE_SEVERAL \
    "With several cameras: the status of the first camera, in the order given, that\n" \
    "was not updated.\n"

// Each system's help speaks of that system only: its devices, its signals, its language setting.
const char* UsageText() {
#ifdef _WIN32
    // The literals and macros are joined at compile time into one string, so these macros may hold
    // nothing but string literals. The result is static: the caller does not free it.
    return "usage: kestrix-update [--port COMn]... [--image FILE] [--events] [--trace FILE]\n"
           "                      [--allow-old]\n"
           KX_USAGE_ABOUT
           "  --port COMn    a camera's serial port, such as COM7; give it again for several\n"
           "                 cameras at once. Without it the camera is found as the window\n"
           "                 finds it\n"
           "  --allow-old    with several cameras or a camera found without --port: update a\n"
           "                 camera that does not answer the version query, at the old\n"
           "                 cameras' address\n"
           "  --image FILE   the update image to send (default: the built-in image); a pipe\n"
           "                 is read to its end before anything goes to a camera\n"
           KX_USAGE_EVENTS_TO_VERSION
           "\n"
           "--all, --list, --watch and --match, and --log, --log-format, --station-name and\n"
           "--state that go with --watch, are for Linux (exit status 64 on Windows).\n"
           "\n"
           KX_USAGE_STATUSES
           "  129  stopped: the console window was closed\n"
           "  130  stopped by Ctrl-C\n"
           "  149  stopped by Ctrl-Break\n"
           KX_USAGE_SEVERAL
           "\n"
           "Texts follow the system's language: Simplified Chinese, Traditional Chinese,\n"
           "Russian, else English.\n"
#else
    return "usage: kestrix-update [--port DEVICE]... [--image FILE] [--events] [--trace FILE]\n"
           "       kestrix-update --all | --list | --watch [--log FILE [--log-format json]]\n"
           "                      [--station-name NAME] [--state FILE]\n"
           "                      [--match TEXT[,TEXT...]] [--allow-old]\n"
           KX_USAGE_ABOUT
           "  --port DEVICE  a camera's serial port, a device path such as /dev/ttyACM0; give\n"
           "                 it again for several cameras at once. Without it the camera is\n"
           "                 looked for among the USB serial devices (several found: name\n"
           "                 one, or use --all)\n"
           "  --all          update every camera found, all at once\n"
           "  --list         print the cameras found (device, USB ids, product, serial)\n"
           "  --match LIST   only cameras whose USB ids are in LIST (VVVV:PPPP,VVVV:PPPP) or\n"
           "                 whose product or maker contains one of its texts; given again,\n"
           "                 the lists add up. Without it --all, --watch and the search take\n"
           "                 the camera's own ids when this build knows them\n"
           "  --watch        a station: update each camera once as it is plugged in (again\n"
           "                 when it is plugged in again), until Ctrl-C\n"
           "  --log FILE     with --watch: append each result to FILE too; a log that cannot\n"
           "                 be written ends the station (no camera is updated unrecorded),\n"
           "                 unless the journal takes the records (systemd): FILE then gets\n"
           "                 them, in order, once it can be written again\n"
           "  --log-format json  one JSON object per line in the log instead of text lines\n"
           "  --station-name NAME  with --watch: the station's name in its JSON log\n"
           "                 (default: the host name)\n"
           "  --state FILE   with --watch: keep in FILE the cameras updated that are still\n"
           "                 plugged in, so that a restart does not update them again, and\n"
           "                 the day's, the week's and all updates\n"
           "  --allow-old    with several cameras, --watch or a camera found without --port:\n"
           "                 update a camera that does not answer the version query, at the\n"
           "                 old cameras' address\n"
           "  --image FILE   the update image to send (default: the built-in image); a pipe\n"
           "                 or FIFO is read to its end before anything goes to a camera\n"
           KX_USAGE_EVENTS_TO_VERSION
           "\n"
           KX_USAGE_STATUSES
           "  74   the station's log could not be written\n"
           "  129  stopped by SIGHUP\n"
           "  130  stopped by Ctrl-C (SIGINT)\n"
           "  143  stopped by SIGTERM\n"
           KX_USAGE_SEVERAL
           // The station's own block: how a supervisor (systemd) reads its end.
           "With --watch: how the station ended, not how its cameras did (their results\n"
           "are in its lines and log): 130 or 143 stopped by Ctrl-C or SIGTERM, 74 its log\n"
           "could not be written, 64 usage error. SIGHUP reopens the log and stops nothing.\n"
           "\n"
           "Texts follow LC_ALL, LC_MESSAGES or LANG: Simplified Chinese (zh_CN), Traditional\n"
           "Chinese (zh_TW), Russian (ru), else English; they are written in the locale's own\n"
           "character set (UTF-8, GB18030, Big5, KOI8-R, ...).\n"
#endif
           "\n"
           "A failed update is followed by one line that says what happened (the step, the\n"
           "block, the byte that came or the time that ran out).\n"
           "\n"
           "The end of an update is confirmed by the camera: after the last block it waits up\n"
           "to 10 s for the camera's answer, and after the end of the transfer (EOT) up to\n"
           "twice the camera's slowest answer (1 to 10 s); a camera that answers at once costs\n"
           "nothing more, one that never answers up to 20 s. A camera that asks for the same\n"
           "block ten times in a row ends the update (exit status 4). Ctrl-C always ends the\n"
           "update cleanly and tells the camera that it is over (it may then need to be\n"
           "reconnected).\n";
}

// clang-format on
#undef KX_USAGE_ABOUT
#undef KX_USAGE_EVENTS_TO_VERSION
#undef KX_USAGE_STATUSES
#undef KX_USAGE_SEVERAL

std::string VersionText() {
    return "kestrix-update " KESTRIX_TOOL_VERSION "\nbuilt-in image: database version " +
           std::to_string(KESTRIX_IMAGE_DB_VERSION) + ", " + std::to_string(KESTRIX_IMAGE_SIZE) +
           " bytes\nvendor: " KESTRIX_COMPANY_NAME "\n" +
           (KESTRIX_HAS_COPYRIGHT ? KESTRIX_COPYRIGHT "\n" : "");
}

namespace {

// What the command line gave, as it is read: the options, and the log's format until it is checked.
struct Given {
    // Not owned: the caller's Options, which ParseOptions has just reset.
    Options* out;
    // Empty until --log-format is read. GivenBits needs this, since logJson ends up false both for
    // "text" and for no format at all.
    std::string logFormat;
};

// Makes one setter per string field, so that kValueOptions can hold a plain function pointer for
// each. It assigns, which is why the last of a repeated option counts, and it cannot fail.
template <std::string Options::*Field>
int Set(Given& given, const std::string& value, std::string*) {
    given.out->*Field = value;
    return 1;
}

int SetLogFormat(Given& given, const std::string& value, std::string*) {
    given.logFormat = value;
    return 1;
}

// Refuses a port that is already in the list, either spelled the same or with the same number from
// ComPortNumber, which catches two spellings of one COM port. A number of 0 is not compared, so
// names that both give 0 clash only when they are identical. The ports keep the order of the
// command line, on which the exit status for several cameras depends.
int AddPort(Given& given, const std::string& port, std::string* error) {
    const int number = ComPortNumber(port);
    for (const std::string& named : given.out->ports)
        if (named == port || (number != 0 && ComPortNumber(named) == number)) {
            *error = "the port " + port + " is named twice";
            return 0;
        }
    given.out->ports.push_back(port);
    return 1;
}

// A repeated --match adds to the list: a station with two kinds of camera.
int AddMatch(Given& given, const std::string& match, std::string*) {
    // "--match a --match b" becomes "a,b"; the first gets no comma, which would make an empty
    // item. "--match a, --match b" becomes "a,,b", and CheckMatchList refuses that.
    std::string& list = given.out->match;
    list += (list.empty() ? "" : ",") + match;
    return 1;
}

// The options that take a value, as "--name VALUE" or "--name=VALUE". Of one given twice the last
// counts, but --port and --match add up.
struct ValueOption {
    const char* name;
    int (*take)(Given& given, const std::string& value, std::string* error); // 0 with `error`
};

// Find compares whole names, so the order of the rows is free: --log does not catch --log-format.
const ValueOption kValueOptions[] = {
    {"--port", AddPort},
    {"--image", Set<&Options::image>},
    {"--match", AddMatch},
    {"--log-format", SetLogFormat},
    {"--log", Set<&Options::log>},
    {"--trace", Set<&Options::trace>},
    {"--station-name", Set<&Options::stationName>},
    {"--state", Set<&Options::statePath>},
};

// The options without a value: only as written here.
struct FlagOption {
    const char* name;
    bool Options::*flag;
};

// A flag written with a value, such as --events=1, matches no row here. ParseOptions then looks
// for --events among the options with a value, does not find it there either and reports an
// unknown argument.
const FlagOption kFlagOptions[] = {
    {"--events", &Options::events},
    {"--all", &Options::all},
    {"--list", &Options::list},
    {"--watch", &Options::watch},
    {"--allow-old", &Options::allowOld},
    {"--help", &Options::help},
    {"-h", &Options::help},
    {"--version", &Options::version},
};

// What a refused combination is about: a bit for each option given.
constexpr unsigned kGivenPort = 1u << 0;
// Set together with kGivenPort from the second port on; --trace needs the difference, as it goes
// with one port but not with two.
constexpr unsigned kGivenSeveralPorts = 1u << 1;
constexpr unsigned kGivenAll = 1u << 2;
constexpr unsigned kGivenList = 1u << 3;
constexpr unsigned kGivenWatch = 1u << 4;
constexpr unsigned kGivenLog = 1u << 5;
constexpr unsigned kGivenLogFormat = 1u << 6;
constexpr unsigned kGivenStationName = 1u << 7;
constexpr unsigned kGivenMatch = 1u << 8;
constexpr unsigned kGivenTrace = 1u << 9;
constexpr unsigned kGivenState = 1u << 10;

// Whether an option was given is read from its field. That works because ParseOptions refuses
// empty values, so a field with text in it was on the command line. Ids that ResolveMatch puts
// into match afterwards do not count as given and so cannot clash with --port.
unsigned GivenBits(const Given& given) {
    const Options& o = *given.out;
    return (o.ports.empty() ? 0u : kGivenPort) | (o.ports.size() > 1 ? kGivenSeveralPorts : 0u) |
           (o.all ? kGivenAll : 0u) | (o.list ? kGivenList : 0u) | (o.watch ? kGivenWatch : 0u) |
           (o.log.empty() ? 0u : kGivenLog) | (given.logFormat.empty() ? 0u : kGivenLogFormat) |
           (o.stationName.empty() ? 0u : kGivenStationName) | (o.match.empty() ? 0u : kGivenMatch) |
           (o.trace.empty() ? 0u : kGivenTrace) | (o.statePath.empty() ? 0u : kGivenState);
}

// An option refused with any of `notWith`, or without `needs`; the first that applies is said.
struct Refusal {
    unsigned option;
    // One of these bits is enough to refuse the option; 0 when it clashes with nothing.
    unsigned notWith;
    // At least one of these bits must be set as well; 0 when the option needs no other.
    unsigned needs;
    const char* error;
};

// The order decides which message is shown when several rows apply: --all with --watch and a
// --port is reported by the --all row, which stands before the one for --watch.
const Refusal kRefusals[] = {
    {kGivenLogFormat, 0, kGivenLog, "--log-format goes with --log"},
    {kGivenList, kGivenPort, 0, "--list shows the cameras found: no --port with it"},
    {kGivenAll, kGivenPort, 0, "--all and --port do not go together"},
    {kGivenWatch, kGivenAll | kGivenPort | kGivenList, 0,
     "--watch takes the cameras as they come: no --port, --all or --list with it"},
    {kGivenLog, 0, kGivenWatch, "--log goes with --watch"},
    {kGivenStationName, 0, kGivenWatch, "--station-name goes with --watch"},
    {kGivenState, 0, kGivenWatch, "--state goes with --watch"},
    // --match narrows the cameras found; a named port is not looked for.
    {kGivenMatch, kGivenPort, 0, "--match chooses among the cameras found: not with --port"},
    {kGivenTrace, kGivenSeveralPorts | kGivenAll | kGivenWatch | kGivenList, 0,
     "--trace follows one camera: not with several --port, --all, --watch or --list"},
};

// Serves both option tables, as it needs only a `name` in the row type; the array's size is
// deduced. Null when no row has exactly this name.
template <class Option, size_t N>
const Option* Find(const Option (&table)[N], const std::string& name) {
    for (const Option& option : table)
        if (name == option.name) return &option;
    return nullptr;
}

} // namespace

// Returns 1, or 0 with `error` set; `out` may then be partly filled. --help and --version do not
// end the reading, so a wrong argument after them is still an error.
int ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
    *out = Options{};
    Given given{out, ""};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (const FlagOption* flag = Find(kFlagOptions, a)) {
            out->*flag->flag = true;
            continue;
        }
        const size_t eq = a.find('=');
        // For "--port=COM3" the '=' is at 6 and the name is "--port"; without one, eq is npos and
        // substr takes the whole argument. An argument that does not begin with two dashes is
        // never cut.
        const std::string name = a.compare(0, 2, "--") == 0 ? a.substr(0, eq) : a;
        // A value's option is named before its '=', if any: --port=COM3.
        const ValueOption* option = Find(kValueOptions, name);
        if (!option) {
            *error = "unknown argument '" + a + "'";
            return 0;
        }
        // Else the value is the next argument, unless that is an option itself.
        std::string value;
        // Only the first '=' separates, so the value may contain more of them. A value that itself
        // begins with two dashes has to be given this way.
        if (eq != std::string::npos)
            value = a.substr(eq + 1);
        else if (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0)
            value = args[++i];
        // Reached by "--log=", by "--log" as the last argument and by "--log" before another
        // option. An empty value let through would look to GivenBits like an option not given.
        if (value.empty()) {
            *error = name + " needs a value";
            return 0;
        }
        if (!option->take(given, value, error)) return 0;
    }
    // Done after the loop, on the list as all the --match options together made it.
    if (!out->match.empty() && !CheckMatchList(out->match, error)) return 0;
    if (!given.logFormat.empty() && given.logFormat != "text" && given.logFormat != "json") {
        *error = "--log-format is text or json";
        return 0;
    }
    out->logJson = given.logFormat == "json";
    const unsigned bits = GivenBits(given);
    // For "--all --port COM3" the bits are 4 + 1 = 5: the --all row finds its own bit 4 and the
    // unwanted bit 1, and its message is returned. For "--log FILE" alone they are 32, and the
    // --log row misses bit 16 of --watch.
    for (const Refusal& r : kRefusals)
        if ((bits & r.option) && ((bits & r.notWith) || (r.needs && !(bits & r.needs)))) {
            *error = r.error;
            return 0;
        }
    return 1;
}

// Walks the list from comma to comma. In "1234:5678,cam" the first item ends at 9 and is checked
// as ids; the second begins at 10, has no comma after it and passes as a text. An empty list
// counts as one empty item and is refused, so ParseOptions calls this only when there is a list.
int CheckMatchList(const std::string& list, std::string* error) {
    size_t begin = 0;
    for (;;) {
        const size_t end = list.find(',', begin);
        const std::string item = list.substr(begin, end == std::string::npos ? end : end - begin);
        if (item.empty()) {
            *error = "--match has an empty item";
            return 0;
        }
        // An item with a colon is meant as ids: one that is not is an error, not a text.
        if (item.find(':') != std::string::npos && !usbid::Parse(item)) {
            *error = "--match '" + item + "' is no USB id: VVVV:PPPP, four hex digits each";
            return 0;
        }
        if (end == std::string::npos) return 1;
        // After a trailing comma this is the list's length, where substr still gives an empty
        // string, so "a," is refused.
        begin = end + 1;
    }
}

// A --match from the command line wins over buildIds, which may be null when the build knows none.
// buildIds is copied as it stands, so it must have the form of a --match list.
int ResolveMatch(Options* opt, const char* buildIds, std::string* error) {
    if (opt->match.empty() && buildIds != nullptr) opt->match = buildIds;
    // Only --all and --watch are refused with an empty list, since they update whatever is found.
    // With --port, --list or the search for one camera the list may stay empty.
    if (opt->match.empty() && (opt->all || opt->watch)) {
        *error = std::string(opt->watch ? "--watch" : "--all") +
                 " needs --match VVVV:PPPP: this build does not know the camera's USB ids, and "
                 "no other serial device may get an update";
        return 0;
    }
    return 1;
}

} // namespace cli
