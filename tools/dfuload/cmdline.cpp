/*
 * cmdline.cpp - parsing the loader's command line, and its --help.
 */
#include "cmdline.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include <CLI/CLI.hpp>

namespace dfuload {

namespace {

// One row of the command table. needsFile fixes how many words ChooseCommand accepts: two (the
// command and its FILE) or exactly one.
struct CommandWord {
    Command command;
    const char* word;
    bool needsFile;
};

// Read in both directions: FindCommand goes from word to row, CommandName from enum value to word.
// A command without a row here cannot be given on the command line, and CommandName calls it
// "none".
const CommandWord Commands[] = {
    { Command::List, "list", false },
    { Command::Info, "info", false },
    { Command::Download, "download", true },
    { Command::Upload, "upload", true },
    { Command::Status, "status", false },
    { Command::Clear, "clear", false },
    { Command::Abort, "abort", false },
    { Command::Detach, "detach", false },
    { Command::Reset, "reset", false },
    { Command::Suffix, "suffix", true },
};

/* The driver's request time-out is one byte of tenths of a second. */
constexpr unsigned MaxTimeoutTenths = 255;
/* bwPollTimeout has 3 bytes of milliseconds: a limit above that limits nothing. */
constexpr unsigned MaxPollLimitSeconds = 0xFFFFFF / 1000 + 1;

// The match is exact and case-sensitive, so "List" is unknown. The result points into the static
// table and stays valid for the whole run; null means the word is no command, which ChooseCommand
// also uses to tell a file name from a second command.
const CommandWord* FindCommand(const std::string& word)
{
    for (const CommandWord& c : Commands)
        if (word == c.word)
            return &c;
    return nullptr;
}

/* 1 to 4 hexadecimal digits, with or without 0x. */
bool ParseHex16(const std::string& text, uint16_t* value)
{
    // A copy, because the prefix is cut off below while the caller's text is still needed for its
    // error message.
    std::string digits = text;
    // The prefix goes only when something follows it. A bare "0x" keeps both characters and then
    // fails in the loop, where 'x' is no digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    // Four digits at most keep v within 0xFFFF, so the narrowing cast at the end loses nothing.
    // "0x12345" has five digits left and is refused.
    if (digits.empty() || digits.size() > 4)
        return false;
    unsigned v = 0;
    // Each digit shifts the earlier ones up by one hexadecimal place: "1a2" goes 1, then 1 * 16 +
    // 10 = 26, then 26 * 16 + 2 = 418. A bad character returns before *value is written.
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + (unsigned)d;
    }
    *value = (uint16_t)v;
    return true;
}

/* A decimal number (or 0x-hexadecimal) from min to max. */
bool ParseNumber(const std::string& text, unsigned long min, unsigned long max, unsigned long* value)
{
    // strtoul would accept these itself: it skips a leading space and takes a sign, and "-1" would
    // come back as a huge positive number instead of an error.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    // Base 0 lets the text's prefix choose the radix, so "0x40" gives 64 and "64" gives the same.
    unsigned long v = strtoul(text.c_str(), &end, 0);
    // The whole text has to be consumed, which refuses "12ms". On overflow strtoul returns
    // ULONG_MAX, and that fails the range test for any smaller max.
    if (*end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Splits at the first colon, so "6666:ffff" gives 0x6666 and 0xFFFF. A second colon lands in the
// product part and fails there, as does an empty half. *vid may already be written when the
// product part turns out bad.
bool ParseVidPid(const std::string& text, uint16_t* vid, uint16_t* pid)
{
    size_t colon = text.find(':');
    return colon != std::string::npos && ParseHex16(text.substr(0, colon), vid) &&
           ParseHex16(text.substr(colon + 1), pid);
}

/* Options that the stand-in machine has and real Windows has not. */
const char* const SimulatedOnly[] = { "--sim", "--trace", "--debugger", "--realtime", "--driver", "--capture" };

/* Short options of the usual DFU host tools that have no counterpart here, and what to do
 * instead.  Each takes a value there as well, except -w. */
struct ForeignOption {
    const char* name;
    // Makes the parser swallow the value together with the option. Otherwise the "0" of "-a 0"
    // would be left over as a command word.
    bool takesValue;
    // Completes the sentence that ParseCommandLine begins with "there is no -a here: ", so it
    // starts in lower case and has no final stop.
    const char* instead;
};

// DefineOptions keeps references to these rows in its callbacks, and ParseCommandLine looks the
// given name up here again, so the table has to outlive the parse.
const ForeignOption Foreign[] = {
    { "-a", true, "the driver uses the first DFU interface and its alternate setting; leave -a out "
                  "('dfuload info' shows the interface)" },
    { "-s", true, "the image is written from the start of the device's memory, as the device places "
                  "it; give the image as the device expects it and leave -s out" },
    { "-c", true, "the driver selects the device's configuration when it opens it; leave -c out" },
    { "-i", true, "the driver finds the DFU interface itself; leave -i out ('dfuload info' shows it)" },
    { "-n", true, "choose the device with -p PATH, -S SERIAL or -d VID:PID ('dfuload -l' lists them)" },
    { "-E", true, "the loader waits for the device to come back in DFU mode by itself; leave -E out" },
    { "-w", false, "the loader waits for a device to come back by itself; leave -w out" },
    { "-Z", true, "an upload ends at the device's first short block; leave -Z out" },
};

/* The values as CLI11 collects them; checked and converted afterwards, with the loader's own
 * messages. */
struct RawOptions {
    // The words that belong to no option, in order: the command and perhaps its FILE.
    std::vector<std::string> words;
    // An empty string stands for an option that was not given. ConvertValues skips the number and
    // ID conversions for it, which leaves the defaults of LoaderOptions in place.
    std::string device, path, serial, transfer, timeout, pollLimit, vid, pid, bcdDevice;
    std::string download, upload;
    // The flag forms of two commands. They stay out of LoaderOptions because ChooseCommand has to
    // count them against the other ways of naming a command.
    bool list = false, detach = false;
    std::vector<std::string> refused;        /* simulated-only options given to the Windows build */
    std::string foreign;                     /* the first foreign option given */
};

// Binds each option to its destination. Plain flags go straight into o, while values that need a
// check are kept as text in r. CLI11 holds references to both, so o and r must stay alive until
// app.parse has returned.
void DefineOptions(CLI::App& app, Build build, LoaderOptions& o, RawOptions& r)
{
    // Removes CLI11's built-in help option. Without this the "-h,--help" flag added below would
    // clash with it, and asking for help would end the parse with an exception instead of setting
    // o.help.
    app.set_help_flag();
    // Unknown options are collected in app.remaining() instead of making the parse throw, so that
    // ParseCommandLine can word the refusal itself.
    app.allow_extras();
    // Applies to options added after this call, so it has to come before the flags. It makes
    // "--json=1" a parse error, which ParseErrorText turns into "takes no value".
    app.option_defaults()->disable_flag_override();
    app.add_option("words", r.words);
    app.add_flag("-l", r.list);
    app.add_option("-D", r.download);
    app.add_option("-U", r.upload);
    app.add_flag("-e", r.detach);
    app.add_flag("-R", o.resetAfter);
    app.add_option("-d", r.device);
    app.add_option("-p,--path", r.path);
    app.add_option("-S,--serial", r.serial);
    app.add_flag("--all", o.all);
    app.add_option("-t,--transfer-size", r.transfer);
    app.add_flag("--verify", o.verify);
    app.add_option("--timeout", r.timeout);
    app.add_option("--poll-limit", r.pollLimit);
    app.add_flag("--force", o.force);
    app.add_flag("--raw", o.raw);
    app.add_flag("--json", o.json);
    app.add_flag("-v,--verbose", o.verbose);
    app.add_flag("--add", o.suffixAdd);
    app.add_flag("--remove", o.suffixRemove);
    app.add_option("--vid", r.vid);
    app.add_option("--pid", r.pid);
    app.add_option("--device", r.bcdDevice);
    app.add_flag("-h,--help", o.help);
    app.add_flag("-V,--version", o.version);
    // Registering the foreign options lets the parser recognise them, so the user gets the advice
    // from the table rather than "unknown option". The callbacks run during the parse and note the
    // name; the refusal comes later.
    for (const ForeignOption& f : Foreign) {
        if (f.takesValue)
            app.add_option_function<std::string>(f.name, [&r, &f](const std::string&) { r.foreign = f.name; });
        else
            app.add_flag_callback(f.name, [&r, &f] { r.foreign = f.name; });
    }
    if (build == Build::Simulated) {
        // An option that fills a list would otherwise go on taking the words after it. With one
        // value for each --sim, "--sim vid=6666 list" leaves "list" to be the command, and
        // repeating --sim adds further devices.
        app.add_option("--sim", o.sims)->allow_extra_args(false);
        app.add_option("--trace", o.traceFile);
        app.add_option("--debugger", o.debuggerFile);
        app.add_option("--capture", o.captureFile);
        app.add_flag("--realtime", o.realtime);
        app.add_option("--driver", o.driverFile);
        return;
    }
    /* Accepted as words, so that the refusal names them rather than calling them unknown. */
    for (const char* name : SimulatedOnly) {
        // --realtime is the one name in the list that takes no value. Registered with a value, it
        // would swallow the next word. The callbacks copy name, since the loop variable is gone
        // when they run.
        if (strcmp(name, "--realtime") == 0)
            app.add_flag_callback(name, [&r, name] { r.refused.push_back(name); });
        else
            app.add_option_function<std::string>(name, [&r, name](const std::string&) { r.refused.push_back(name); });
    }
}

/* "--path=" gives CLI11 an empty value, which it then fills from the next word. */
bool EmptyValues(int argc, const char* const* argv, std::string* error)
{
    // Index 0 is the program's own name.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // What follows "--" is a plain word, and a file name there may end in '='.
        if (arg == "--")
            break;
        // The shortest match is "--a=", four characters. For "--path=" the message cuts the last
        // character and names "--path".
        if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=') {
            *error = "option " + arg.substr(0, arg.size() - 1) + " needs a value";
            return false;
        }
    }
    return true;
}

/* The short flag whose "=VALUE" CLI11 left over as rest ("-=1" of "-l=1"). */
std::string FlagGivenValue(int argc, const char* const* argv, const std::string& rest)
{
    // Looks for the argument that gives rest once its flag letter is taken out. For rest "-=1"
    // that is an argument one character longer, "-l=1", whose text from index 2 on, "=1", equals
    // rest from index 1 on; the result is "-l".
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.size() == rest.size() + 1 && arg[0] == '-' && arg[1] != '-' &&
            arg.compare(2, std::string::npos, rest, 1) == 0)
            return arg.substr(0, 2);
    }
    // Reached when no single flag fits, for example with grouped flags: "-lv=1" is two characters
    // longer than "-=1".
    return "-";
}

/* The loader's message for what CLI11 refused. */
std::string ParseErrorText(const CLI::ParseError& e)
{
    std::string text = e.what();
    /* "-d: 1 required TEXT missing" */
    size_t colon = text.find(": ");
    // Both tests are needed, because a mismatch in the number of arguments can also mean too many
    // of them. The part before the colon is the option's name, so the example above becomes
    // "option -d needs a value".
    if (e.get_name() == "ArgumentMismatch" && colon != std::string::npos &&
        text.find("missing") != std::string::npos)
        return "option " + text.substr(0, colon) + " needs a value";
    /* "json was given a disallowed flag override" */
    size_t given = text.find(" was given a disallowed flag override");
    // The text starts with the bare name, so the position found is also the name's length: 1 for
    // "l", which gets one dash, and 4 for "json", which gets two.
    if (given != std::string::npos)
        return "option " + std::string(given == 1 ? "-" : "--") + text.substr(0, given) + " takes no value";
    // Errors of other kinds keep CLI11's own wording.
    return text;
}

/* Converts what CLI11 collected; false with a message for a bad value. */
bool ConvertValues(const RawOptions& r, LoaderOptions* o, bool* suffixFieldGiven, std::string* error)
{
    // Shared by the number options below. Each range check has passed before n is narrowed, so the
    // casts keep its value.
    unsigned long n = 0;
    if (!r.device.empty()) {
        // On failure o may be half filled. ParseCommandLine passes its local copy and throws it
        // away in that case.
        if (!ParseVidPid(r.device, &o->idVendor, &o->idProduct)) {
            *error = "-d wants VID:PID in hexadecimal, for example 6666:ffff; got '" + r.device + "'";
            return false;
        }
        // A separate flag, because 0000:0000 is accepted too and the two numbers alone could not
        // show whether -d was given.
        o->haveId = true;
    }
    o->path = r.path;
    o->serial = r.serial;
    if (!r.transfer.empty()) {
        // The lower limit matters beyond the transfer itself: CheckCombination takes a nonzero
        // transferSize as the sign that -t was given, so 0 must not get through.
        if (!ParseNumber(r.transfer, 1, MaxTransferSize, &n)) {
            *error = "-t: the transfer size is 1 to " + std::to_string(MaxTransferSize) +
                     " bytes; got '" + r.transfer + "'";
            return false;
        }
        o->transferSize = (unsigned)n;
    }
    if (!r.timeout.empty()) {
        // The upper limit of 255 keeps the value within the one byte that the driver's request has
        // for it.
        if (!ParseNumber(r.timeout, 1, MaxTimeoutTenths, &n)) {
            *error = "--timeout: the time-out is 1 to " + std::to_string(MaxTimeoutTenths) +
                     " tenths of a second; got '" + r.timeout + "'";
            return false;
        }
        o->timeoutTenths = (int)n;
    }
    if (!r.pollLimit.empty()) {
        // The upper limit works out as 16777215 / 1000 + 1 = 16778 seconds, just above the longest
        // wait a device can ask for, 16777.215 seconds.
        if (!ParseNumber(r.pollLimit, 1, MaxPollLimitSeconds, &n)) {
            *error = "--poll-limit: the limit is 1 to " + std::to_string(MaxPollLimitSeconds) + " seconds; got '" +
                     r.pollLimit + "'";
            return false;
        }
        o->pollLimitSeconds = (unsigned)n;
    }
    // Ties each suffix option to its raw text and its target so that one loop serves all three.
    // The value members are references into r and are used only within this function.
    const struct {
        const char* name;
        const std::string& value;
        uint16_t* field;
    } fields[] = {
        { "--vid", r.vid, &o->suffixVendor },
        { "--pid", r.pid, &o->suffixProduct },
        { "--device", r.bcdDevice, &o->suffixDevice },
    };
    // suffixFieldGiven is raised for any field present, since a given value may equal the default
    // and would then leave no trace in o. It is never lowered here, so the caller has to start it
    // at false.
    for (const auto& f : fields) {
        if (f.value.empty())
            continue;
        *suffixFieldGiven = true;
        if (!ParseHex16(f.value, f.field)) {
            *error = std::string(f.name) + " wants a 16-bit hexadecimal value, for example 6666; got '" +
                     f.value + "'";
            return false;
        }
    }
    return true;
}

// The list must not be empty, because front() is called on it; both callers check first. The
// result is false in every case, so a caller can write "return Refused(...)". Only the first
// refused option is named.
bool Refused(const RawOptions& r, std::string* error)
{
    *error = r.refused.front() + " exists only in the simulated build of dfuload (the stand-in "
             "machine); dfuload.exe works with the devices and the driver installed on this system";
    return false;
}

/* The command from its word, or from one of the short aliases (-l, -D FILE, -U FILE, -e). */
/* -D and -U take the next word as FILE, an option too: "-U --force f" means what it says, and
 * another option in FILE's place is told how to write it. */
bool OptionAsFile(const char* option, std::string* file, std::vector<std::string>* words, LoaderOptions* o,
                  std::string* error)
{
    // Empty means that this option was not given. A lone "-" passes as a file name, while anything
    // longer that starts with a dash is treated as an option.
    if (file->empty() || (*file)[0] != '-' || *file == "-")
        return true;
    // For "-U --force f" the parser has stored "--force" as the file and left "f" as the only
    // word. The two are put right here, unless that word is itself a command: "-U --force list"
    // gets the message below.
    if (*file == "--force" && words->size() == 1 && !FindCommand((*words)[0])) {
        o->force = true;
        *file = (*words)[0];
        // The word has become the file. Left in place, it would be counted again as an argument
        // too many.
        words->clear();
        return true;
    }
    *error = std::string(option) + " takes the FILE right after it, and got the option '" + *file + "' (write " +
             option + " FILE, with the options before or after)";
    return false;
}

// Brings the ways of naming a command into one form, a word list that starts with the command, and
// then checks that list once. "-D fw.bin" and "download fw.bin" therefore meet the same rules and
// messages.
bool ChooseCommand(const RawOptions& r, LoaderOptions* o, std::string* error)
{
    // Copies, because OptionAsFile may move a word into the file's place while r stays as it was
    // parsed.
    std::vector<std::string> words = r.words;
    std::string download = r.download, upload = r.upload;
    // Has to run before the commands are counted, since it can change both the file and the words.
    if (!OptionAsFile("-D", &download, &words, o, error) || !OptionAsFile("-U", &upload, &words, o, error))
        return false;
    /* -R alone: the reset itself. */
    if (words.empty() && download.empty() && upload.empty() && !r.list && !r.detach && o->resetAfter) {
        // The reset is now the command itself. With the flag still set, CheckCombination would
        // refuse it, as -R is accepted only beside download, upload and detach.
        o->resetAfter = false;
        words = { "reset" };
    }
    // Later assignments overwrite earlier ones. That matters only when two aliases were given, and
    // the count below refuses that before the list is used.
    std::vector<std::string> aliases;
    if (r.list)
        aliases = { "list" };
    if (!download.empty())
        aliases = { "download", download };
    if (!upload.empty())
        aliases = { "upload", upload };
    if (r.detach)
        aliases = { "detach" };
    int given = (int)r.list + !download.empty() + !upload.empty() + (int)r.detach;
    // One alias plus a command word is also two commands. With another word, as in "-l foo", the
    // check passes and the word is reported below as an unexpected argument after list.
    if (given > 1 || (given == 1 && !words.empty() && FindCommand(words[0]))) {
        *error = "more than one command given (-l, -D, -U and -e are commands too)";
        return false;
    }
    // The alias goes in front of the remaining words: "-D fw.bin x" becomes download, fw.bin, x,
    // and the surplus "x" is then caught by the length check.
    if (given == 1)
        words.insert(words.begin(), aliases.begin(), aliases.end());
    if (words.empty()) {
        *error = "no command given";
        return false;
    }
    const CommandWord* command = FindCommand(words[0]);
    if (!command) {
        *error = "unknown command '" + words[0] + "'";
        return false;
    }
    o->command = command->command;
    // Counts the command word itself. For "download a b" 2 words are expected and 3 are there, so
    // words[2], "b", is named as unexpected.
    size_t expected = command->needsFile ? 2 : 1;
    if (words.size() < expected) {
        *error = std::string(command->word) + " needs a FILE";
        return false;
    }
    if (words.size() > expected) {
        *error = "unexpected argument '" + words[expected] + "' after " + command->word;
        return false;
    }
    // The length check has made sure that words[1] exists.
    if (command->needsFile)
        o->file = words[1];
    return true;
}

/* Options that make sense only with some commands: a mistake there is a usage error. */
bool CheckCombination(const LoaderOptions& o, bool suffixFieldGiven, std::string* error)
{
    const bool download = o.command == Command::Download;
    const bool suffix = o.command == Command::Suffix;
    // The first rule that is broken sets the message, so one mistake is reported at a time. The
    // order counts for the suffix options: a wrong command is named before the clash between --add
    // and --remove. In the Windows build the options for the trace, debugger and capture files are
    // not bound, which leaves upload as the one use of --force there.
    if (o.verify && !download)
        *error = "--verify goes with download";
    else if (o.all && !download)
        *error = "--all goes with download";
    else if (o.force && o.command != Command::Upload && o.traceFile.empty() && o.debuggerFile.empty() &&
             o.captureFile.empty())
        *error = "--force goes with upload, --trace, --debugger and --capture (it lets them replace an existing file)";
    else if (o.raw && !download)
        *error = "--raw goes with download";
    else if (o.resetAfter && !download && o.command != Command::Upload && o.command != Command::Detach)
        *error = "-R goes with download, upload and detach";
    else if (o.transferSize && !download)
        *error = "-t goes with download (uploads come in the device's own transfer size)";
    else if ((o.suffixAdd || o.suffixRemove) && !suffix)
        *error = "--add and --remove go with suffix FILE";
    else if (o.suffixAdd && o.suffixRemove)
        *error = "--add and --remove exclude each other";
    else if (suffixFieldGiven && !o.suffixAdd)
        *error = "--vid, --pid and --device go with suffix FILE --add";
    else
        return true;
    // Reached from each branch that has set *error.
    return false;
}

} // namespace

// The reverse of FindCommand. The pointer is to a string literal, so the caller has nothing to
// free.
const char* CommandName(Command command)
{
    for (const CommandWord& c : Commands)
        if (c.command == command)
            return c.word;
    return "none";
}

// Works in stages: refuse options of the other build, parse with CLI11, refuse foreign and unknown
// options, convert values, then choose the command and check what was combined with it. *options
// is written only on success; on failure *error holds the message and the caller's options are
// untouched.
bool ParseCommandLine(int argc, const char* const* argv, LoaderOptions* options, std::string* error,
                      Build build)
{
    // Declared before app, which keeps references to both, and so destroyed after it.
    LoaderOptions o;
    RawOptions r;
    CLI::App app("dfuload");
    DefineOptions(app, build, o, r);
    /* However they are written ("--sim", "--sim=x", "--sim" with no value after it). */
    if (build != Build::Simulated) {
        // Scans the raw arguments before CLI11 sees them, because "--sim" at the end of the line
        // would otherwise fail as a missing value. The character after the name must end the
        // argument or be '=', so "--simple" is not taken for "--sim". Words after "--" are left
        // alone.
        for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
            for (const char* name : SimulatedOnly)
                if (strncmp(argv[i], name, strlen(name)) == 0 && (argv[i][strlen(name)] == '\0' || argv[i][strlen(name)] == '='))
                    r.refused.push_back(name);
        if (!r.refused.empty())
            return Refused(r, error);
    }
    // Must precede the parse: after it, the next word would already have been taken as the value.
    if (!EmptyValues(argc, argv, error))
        return false;
    try {
        // Fills o and r and runs the callbacks that record refused and foreign options.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        *error = ParseErrorText(e);
        return false;
    }
    /* Before anything else: these name a machine this program does not have. */
    if (!r.refused.empty())
        return Refused(r, error);
    if (!r.foreign.empty()) {
        *error = "there is no " + r.foreign + " here: " +
                 std::find_if(std::begin(Foreign), std::end(Foreign), [&](const ForeignOption& f) {
                     // The search cannot miss, since r.foreign is set only from names in this
                     // table; that is why the result is used without a test for the end.
                     return r.foreign == f.name;
                 })->instead;
        return false;
    }
    for (const std::string& extra : app.remaining()) {
        if (extra == "--")
            continue;
        /* "-l=1" leaves "-=1" behind: the flag took no value. */
        if (extra.compare(0, 2, "-=") == 0) {
            *error = "option " + FlagGivenValue(argc, argv, extra) + " takes no value";
            return false;
        }
        // Drops the value, so "--foo=3" is reported as "--foo". Without '=' find gives npos and
        // the whole text is kept.
        std::string name = extra.substr(0, extra.find('='));
        *error = "unknown option '" + name + "'";
        return false;
    }
    bool suffixFieldGiven = false;
    // Comes before the help test, so a bad value is an error even when --help is given as well.
    if (!ConvertValues(r, &o, &suffixFieldGiven, error))
        return false;
    // Help and version need no command. The options are returned with none chosen, so a caller has
    // to look at these two flags before it uses command.
    if (o.help || o.version) {
        *options = o;
        return true;
    }
    // The order is fixed: CheckCombination judges by o.command, which ChooseCommand sets, and by
    // o.resetAfter, which it may clear.
    if (!ChooseCommand(r, &o, error) || !CheckCombination(o, suffixFieldGiven, error))
        return false;
    *options = o;
    return true;
}

const char* LoaderVersion()
{
    return "1.0.0";
}

namespace {

/* The help's layout: a term in the first 18 columns (a longer one gets a line of its own) and its
 * description beside it, both within the console's width. */
constexpr size_t HelpIndent = 20;
constexpr size_t HelpWidth = 79;

/* Words of text, filled into lines of HelpWidth columns: the first line after first (which ends
 * where the text begins), the others after indent spaces. */
std::string Fill(const std::string& first, const std::string& text, size_t indent)
{
    std::string out = first;
    size_t lineStart = first.rfind('\n');
    // Only the part after the last line break counts. When Item has put a long term on its own
    // line, the text starts at column 20, whatever the term's length.
    size_t column = lineStart == std::string::npos ? first.size() : first.size() - lineStart - 1;
    bool lineEmpty = true;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find(' ', at), text.size());
        std::string word = text.substr(at, end - at);
        // Steps over the space. After the last word this goes past the end of the text, which ends
        // the loop.
        at = end + 1;
        // Two spaces in a row give an empty word. Skipping it means that the double spaces after a
        // sentence in the texts below are printed as one.
        if (word.empty())
            continue;
        // The 1 is the space that would join the word on. From column 75 a word of 3 letters ends
        // at 79 and fits; one of 4 moves to the next line. On an empty line the test is skipped,
        // so a word wider than the line is put there whole.
        if (!lineEmpty && column + 1 + word.size() > HelpWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        // The first word of a line gets no space in front, because first or the indent already
        // ends where the text begins.
        if (!lineEmpty) {
            out += ' ';
            column++;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
    }
    return out + "\n";
}

std::string Item(const std::string& term, const std::string& text)
{
    std::string first = "  " + term;
    // Keeps at least two spaces between term and text, so a term may have up to 16 characters.
    // "info" makes 6 columns and gets 14 spaces; "download FILE, -D FILE" makes 24 and moves its
    // text to the next line. The test also keeps the subtraction below from wrapping.
    if (first.size() + 2 > HelpIndent)
        first += "\n" + std::string(HelpIndent, ' ');
    else
        first += std::string(HelpIndent - first.size(), ' ');
    return Fill(first, text, HelpIndent);
}

std::string Paragraph(const std::string& text) { return Fill("", text, 0); }

// The indent of 5 is two spaces, a code of one digit and two more spaces. A longer code would need
// a wider indent for its lines to align.
std::string ExitItem(const char* code, const std::string& text) { return Fill(std::string("  ") + code + "  ", text, 5); }

// Written by hand beside the Commands table and the aliases in ChooseCommand; nothing links them,
// so a new command has to be entered here too.
std::string CommandsText()
{
    std::string t = "Commands (with the short forms of the usual DFU host tools):\n";
    t += Item("list, -l", "each DFU interface: path, VID:PID, runtime or DFU mode, transfer size, attributes, serial");
    t += Item("info", "device and DFU functional descriptors, DFU state and status");
    t += Item("download FILE, -D FILE", "write FILE into the device (a raw image, or one with a DFU suffix)");
    t += Item("upload FILE, -U FILE", "read the device's firmware into FILE, up to the first short block; "
                                      "an existing FILE is kept unless --force is given");
    t += Item("status", "DFU state and status (DFU_GETSTATUS)");
    t += Item("clear", "clear an error status (DFU_CLRSTATUS; DFU mode only)");
    t += Item("abort", "return to dfuIDLE (DFU_ABORT; DFU mode only)");
    t += Item("detach, -e", "switch a device in runtime mode to DFU mode and wait for it");
    t += Item("reset", "cycle the device's port: it re-enumerates, and a device in DFU mode starts its firmware");
    t += Item("suffix FILE", "show and check FILE's DFU suffix");
    t += Item("suffix FILE --add [--vid V] [--pid P] [--device D]",
              "append a DFU 1.1 suffix (each field 0xFFFF, matching any device, unless given; bcdDFU 0x0100)");
    t += Item("suffix FILE --remove", "strip the suffix");
    return t;
}

std::string DeviceAndTransferText(bool simulated)
{
    std::string t = Paragraph("Choosing the device (when several are attached; given together they narrow the choice):");
    t += Item("-d VID:PID", "vendor and product ID, hexadecimal (e.g. -d 6666:ffff)");
    t += Item("-p, --path PATH", "the device interface path that 'list' shows");
    t += Item("-S, --serial SERIAL", "the serial number");
    t += Item("--all", "download: flash every matching device at once, with a result line for each");
    t += "\nTransfer:\n";
    // The limits in these texts are typed out, not taken from the constants that ConvertValues
    // checks against. A change to one needs the same change in the other.
    t += Item("-t, --transfer-size SIZE", "download block size in bytes, 1 to 4096 (default: the device's "
                                          "wTransferSize, at most 4096); uploads always use the device's size");
    t += Item("--verify", "after a download, upload the firmware and compare it byte for byte");
    t += Item("--raw", "download FILE exactly as it is, without looking for a DFU suffix");
    // The text follows the build, as CheckCombination does: the three extra files exist only where
    // their options are bound.
    t += Item("--force", simulated ? "replace an existing file: upload's FILE, and the files of --trace, "
                                     "--debugger and --capture" : "upload: replace FILE when it exists");
    t += Item("-R", "after a download, upload or detach, reset the device so that it starts its firmware "
                    "(alone: the reset command)");
    t += Item("--timeout TENTHS", "the driver's time-out of each request to the device, in tenths of a second, "
                                  "1 to 255 (the driver's default: 50); a request that hangs ends after "
                                  "TENTHS + 1 tenths");
    t += Item("--poll-limit SECONDS", "the longest bwPollTimeout the loader waits for between two "
                                      "DFU_GETSTATUS requests (default 60); a device that asks for more "
                                      "ends the transfer");
    return t;
}

std::string OutputText()
{
    std::string t = "Output:\n";
    t += Item("--json", "machine-readable output on stdout, one JSON object per line: progress events while "
                        "transferring, then a result object with the exit code");
    t += Item("-v, --verbose", "more output: which device was chosen and how");
    t += Item("-h, --help", "this text");
    t += Item("-V, --version", "the loader's version");
    return t;
}

// Used for the simulated build alone, the one in which DefineOptions binds these options to real
// fields.
std::string MachineText()
{
    std::string t = Paragraph("The stand-in machine (each run boots it, loads the trace driver and the DFU "
                              "driver, plugs the simulated devices, does the job, unplugs them, unloads and "
                              "checks the pool):");
    t += Item("--sim KEY=VALUE,...",
              "the simulated DFU device to plug; given more than once, it plugs several.  Keys: vid, pid "
              "(hexadecimal), flash (memory size, K suffix allowed), transfer (wTransferSize), attrs "
              "(bmAttributes), poll (bwPollTimeout in ms), mode (runtime|dfu), serial, and the faults "
              "stall-at=N (stall the N-th DFU request), hang-at=N (never answer it) and fail-at=N (it fails "
              "on the wire: the device stops answering and the bus reports it not responding).  Also: dfupid (the "
              "product ID in DFU mode), detach (wDetachTimeOut, ms), image (bytes of firmware already in "
              "memory), firmware=valid|invalid, speed=full|high, short-at=N:K, delay-at=N:MS, and state=FILE "
              "(the device's memory, mode and DFU state are kept in FILE between runs; without it each run "
              "plugs a new device).  Default: one "
              "device with the simulated device's defaults (6666:D0F0, runtime mode, 64K of flash, "
              "1024-byte transfers).  The N-th --sim without a serial gets serial SIM000N.");
    t += Item("--trace FILE", "write the trace driver's records, decoded, one per line as "
                              "'YYYY-MM-DD HH:MM:SS.mmm NAME: TEXT' ('-' for stderr)");
    t += Item("--debugger FILE", "write the kernel-debugger lines ('-' for stderr)");
    t += Item("--capture FILE", "write the USB traffic of the run as a pcap file that Wireshark and tshark "
                                "decode (every request to the bus, at submit and completion)");
    t += Item("--realtime", "run the machine's clock in step with the host's clock, so that a person sees "
                            "the transfer as it goes (default: virtual time, in which the machine's waits "
                            "take no time on the host; times and rates shown are the machine's)");
    t += Item("--driver FILE", "load the driver from FILE, a .sys built for the real platform (as ./run "
                               "windows builds it), instead of the driver built into dfuload");
    return t;
}

std::string FilesAndExitCodesText(bool simulated)
{
    std::string t = Paragraph("Files: a DFU suffix, when present, is checked before anything is sent: its "
                              "CRC-32, its version, and its vendor and product IDs against those of the device "
                              "in DFU mode (0xFFFF matches any).  A file whose last 16 bytes look like a damaged "
                              "suffix is refused; --raw sends it as it is.  A file the loader writes is written "
                              "beside it under a temporary name and renamed over FILE only when complete "
                              "(through a symbolic link, keeping the mode of the file it replaces); an existing "
                              "file is kept unless --force is given.");
    t += "\nExit codes:\n";
    t += ExitItem("0", "success");
    t += ExitItem("1", "the device refused a request or failed (the message names its DFU status and state), "
                       "a device 'list' shows could not be read, or a file could not be written whole "
                       "(the file it replaces is as it was)");
    t += ExitItem("2", "usage error or bad input: a missing, empty or damaged file, a file for another device, "
                       "an existing file without --force, a folder that takes no file, a command the device's "
                       "state does not allow");
    t += ExitItem("3", "no device, or none that matches");
    // Code 4 is listed only in the simulated build's help, which leaves a gap between 3 and 5 in
    // the other.
    if (simulated)
        t += ExitItem("4", "the stand-in platform found a fault (a verifier check, pool left after unload)");
    t += ExitItem("5", "interrupted (Ctrl-C, SIGINT, SIGTERM): the loader ended the DFU exchange, returned "
                       "the device to dfuIDLE where it could and said so; its files are complete up to the stop");
    t += Paragraph("With --all: the highest exit code of any device.");
    return t;
}

} // namespace

std::string UsageText(Build build)
{
    const bool simulated = build == Build::Simulated;
    // The empty std::string gives both arms of the conditional the same type. Each section ends
    // with its own line break, so the "\n" added between them makes a blank line.
    return "Usage: dfuload [options] COMMAND [FILE]\n\n"
           "Flashes, reads and inspects USB DFU devices through the DFU driver.\n\n" +
           CommandsText() + "\n" + DeviceAndTransferText(simulated) + "\n" + OutputText() + "\n" +
           (simulated ? MachineText() + "\n" : std::string()) + FilesAndExitCodesText(simulated);
}

} // namespace dfuload
