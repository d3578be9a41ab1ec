/*
 * The command line: what is accepted, and the usage errors (exit code 2) with their messages.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dfuload/cmdline.h"
#include "dfuload/progress.h"

using namespace dfuload;

namespace {

// Splits the line at whitespace only, so quotes mean nothing and no argument can be empty or hold
// a space; "--trace=" arrives as one word with nothing after the sign. The build defaults to the
// simulated one, where --sim and its companions are accepted. The caller's options object is
// passed on without being reset here.
bool Parse(const std::string& line, LoaderOptions* options, std::string* error,
           Build build = Build::Simulated)
{
    // The parser gets a whole argv, so the program's name has to come first. An empty line then
    // gives a count of 1, which is the "no command given" case.
    std::vector<std::string> words = { "dfuload" };
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    // Filled only once words is complete: the pointers lead into its strings, and a later
    // push_back could move them and leave the pointers dangling. No null pointer is appended, so
    // the count alone marks the end.
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    return ParseCommandLine((int)argv.size(), argv.data(), options, error, build);
}

} // namespace

TEST(DfuloadCommandLine, UsageErrors)
{
    struct Case {
        const char* line;
        // A part of the expected error, not its full text.
        const char* message;
    };
    // Ranges are tried just outside both ends: 0 and 4097 for a transfer size of 1 to 4096, 0 and
    // 256 for a time-out of 1 to 255. The IDs 12345 and 16666 have five hexadecimal digits, one
    // more than 16 bits hold.
    const Case cases[] = {
        { "", "no command given" },
        { "flash fw.bin", "unknown command 'flash'" },
        { "download", "download needs a FILE" },
        { "upload", "upload needs a FILE" },
        { "suffix", "suffix needs a FILE" },
        { "list extra", "unexpected argument 'extra'" },
        { "download a.bin b.bin", "unexpected argument 'b.bin'" },
        { "--frobnicate list", "unknown option '--frobnicate'" },
        { "-x list", "unknown option '-x'" },
        { "list -d", "-d needs a value" },
        { "list -d 6666", "-d wants VID:PID" },
        { "list -d 6666:12345", "-d wants VID:PID" },
        { "list -d zz:0001", "-d wants VID:PID" },
        { "download f -t 0", "transfer size is 1 to 4096" },
        { "download f -t 4097", "transfer size is 1 to 4096" },
        { "download f -t 12k", "transfer size is 1 to 4096" },
        { "download f --timeout 0", "time-out is 1 to 255" },
        { "download f --timeout 256", "time-out is 1 to 255" },
        { "download f --timeout -5", "time-out is 1 to 255" },
        { "list --verify", "--verify goes with download" },
        { "upload f --all", "--all goes with download" },
        { "upload f -t 64", "-t goes with download" },
        { "download f --add", "--add and --remove go with suffix" },
        { "suffix f --add --remove", "exclude each other" },
        { "suffix f --vid 6666", "go with suffix FILE --add" },
        { "suffix f --add --vid 16666", "--vid wants a 16-bit hexadecimal" },
        { "list --json=yes", "--json takes no value" },
        { "-l=1", "option -l takes no value" },
        { "list --path=", "--path needs a value" },
        { "-l list", "more than one command" },
        { "-D a.bin -U b.bin", "more than one command" },
        { "list --force", "--force goes with upload, --trace, --debugger and --capture" },
        { "-U --json f", "-U takes the FILE right after it, and got the option '--json'" },
        { "-D --force", "-D takes the FILE right after it, and got the option '--force'" },
        { "download f --poll-limit 0", "--poll-limit: the limit is 1 to 16778 seconds" },
        { "upload f --raw", "--raw goes with download" },
        { "-R list", "-R goes with download, upload and detach" },
        /* The usual tools' options that have no counterpart here say what to do instead. */
        { "-a 0 -D f", "there is no -a here: the driver uses the first DFU interface" },
        { "-s 0x08000000:leave -D f", "there is no -s here: the image is written from the start" },
        { "-w -l", "there is no -w here" },
        { "-Z 4096 -U f", "there is no -Z here" },
    };
    for (const Case& c : cases) {
        // New for each row, so that nothing a refused line has already stored reaches the next
        // one.
        LoaderOptions options;
        std::string error;
        EXPECT_FALSE(Parse(c.line, &options, &error)) << "'" << c.line << "'";
        EXPECT_NE(error.find(c.message), std::string::npos) << "'" << c.line << "': " << error;
    }
}

// Options may stand on either side of the command, with their value attached (-t512), after an
// equals sign or as the next word.
TEST(DfuloadCommandLine, OptionsBeforeAndAfterTheCommand)
{
    LoaderOptions o;
    std::string error;
    ASSERT_TRUE(Parse("-d 6666:FFFF download fw.dfu -t512 --verify --timeout=20 --json "
                      "--sim vid=6666,pid=1 --sim mode=runtime --trace - --capture run.pcap --serial SN1 --path=P --all",
                      &o, &error)) << error;
    EXPECT_EQ(o.command, Command::Download);
    EXPECT_EQ(o.file, "fw.dfu");
    EXPECT_TRUE(o.haveId);
    // IDs are read as hexadecimal without a prefix: taken as decimal, 6666 would be 0x1A0A.
    EXPECT_EQ(o.idVendor, 0x6666);
    EXPECT_EQ(o.idProduct, 0xFFFF);
    EXPECT_EQ(o.transferSize, 512u);
    EXPECT_TRUE(o.verify);
    EXPECT_EQ(o.timeoutTenths, 20);
    EXPECT_TRUE(o.json);
    // A repeated --sim adds to the list in the order given, and each description stays whole: its
    // commas are not split here.
    EXPECT_EQ(o.sims, (std::vector<std::string>{ "vid=6666,pid=1", "mode=runtime" }));
    // A lone dash is taken as the option's value, not as another option.
    EXPECT_EQ(o.traceFile, "-");
    EXPECT_EQ(o.captureFile, "run.pcap");
    EXPECT_EQ(o.serial, "SN1");
    EXPECT_EQ(o.path, "P");
    EXPECT_TRUE(o.all);
}

TEST(DfuloadCommandLine, SuffixFieldsAreHexadecimalAndDefaultToAny)
{
    LoaderOptions o;
    std::string error;
    // The 0x prefix is optional, and a leading zero does not mean octal: 0100 is 0x0100, which is
    // 256.
    ASSERT_TRUE(Parse("suffix fw.bin --add --vid 0x6666 --device 0100", &o, &error)) << error;
    EXPECT_TRUE(o.suffixAdd);
    EXPECT_EQ(o.suffixVendor, 0x6666);
    // --pid was not given, so the field keeps 0xFFFF, the value that matches any product.
    EXPECT_EQ(o.suffixProduct, 0xFFFF);
    EXPECT_EQ(o.suffixDevice, 0x0100);
}

TEST(DfuloadCommandLine, HelpNeedsNoCommandAndDocumentsEverything)
{
    LoaderOptions o;
    std::string error;
    ASSERT_TRUE(Parse("--help", &o, &error)) << error;
    EXPECT_TRUE(o.help);
    std::string usage = UsageText();
    // The list is kept by hand: a new command or option is covered only once its word is added
    // here.
    for (const char* word : { "list", "info", "download FILE", "upload FILE", "status", "clear",
                              "abort", "detach", "reset", "suffix FILE", "--add", "--remove",
                              "--vid", "--pid", "--device", "-d VID:PID", "--path", "--serial",
                              "--all", "-t", "--verify", "--timeout", "--json", "--sim", "stall-at",
                              "hang-at", "fail-at", "--trace", "--debugger", "--capture", "Exit codes" })
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

TEST(DfuloadCommandLine, ShortAliasesOfTheUsualHostTools)
{
    struct Case {
        const char* label;
        const char* line;
        Command command;
        const char* file;
    };
    // -R without another command is itself the command Reset. --force may stand between -U and its
    // FILE, while UsageErrors shows --json refused in that place.
    const Case cases[] = {
        { .label = "-l", .line = "-l", .command = Command::List, .file = "" },
        { .label = "-D", .line = "-D fw.dfu", .command = Command::Download, .file = "fw.dfu" },
        { .label = "-U", .line = "-U up.bin", .command = Command::Upload, .file = "up.bin" },
        { .label = "-e", .line = "-e", .command = Command::Detach, .file = "" },
        { .label = "-R alone", .line = "-R", .command = Command::Reset, .file = "" },
        { .label = "-U --force FILE", .line = "-U --force up.bin", .command = Command::Upload, .file = "up.bin" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoaderOptions o;
        std::string error;
        ASSERT_TRUE(Parse(c.line, &o, &error)) << error;
        EXPECT_EQ(o.command, c.command);
        EXPECT_EQ(o.file, c.file);
        // Holds for the -R row too: there it is the command, not a reset to follow one.
        EXPECT_FALSE(o.resetAfter);
        // The expected value comes from the line itself, so it is true only for the row that
        // contains --force.
        EXPECT_EQ(o.force, std::string(c.line).find("--force") != std::string::npos);
    }

    LoaderOptions o;
    std::string error;
    // Beside -D, -R no longer counts as a second command but asks for a reset afterwards, and each
    // -v raises the level by one.
    ASSERT_TRUE(Parse("-d 6666:d0f1 -S SN7 -p PATH -t 64 -R -v -v -D fw.dfu", &o, &error)) << error;
    EXPECT_TRUE(o.haveId);
    EXPECT_EQ(o.idProduct, 0xD0F1);
    EXPECT_EQ(o.serial, "SN7");
    EXPECT_EQ(o.path, "PATH");
    EXPECT_EQ(o.transferSize, 64u);
    EXPECT_TRUE(o.resetAfter);
    EXPECT_EQ(o.verbose, 2u);
    // The object still went through the line before, so only the field this line sets is checked.
    ASSERT_TRUE(Parse("-V", &o, &error)) << error;
    EXPECT_TRUE(o.version);
}

/* The Windows build has no stand-in machine: its options are refused by name, before anything
 * is done, and --help describes only what that build does. */
TEST(DfuloadCommandLine, WindowsBuildRefusesTheStandInOptions)
{
    struct Case {
        const char* line;
        const char* option;
    };
    const Case cases[] = {
        { "--sim mode=dfu list", "--sim" }, { "list --trace t.txt", "--trace" },
        { "--debugger=kd.txt status", "--debugger" }, { "--realtime -D fw.dfu", "--realtime" },
        { "--driver dfudrv.sys list", "--driver" }, { "--capture c.pcap list", "--capture" },
        /* Without a value, or with an empty one: still the refusal, not "needs a value". */
        { "list --sim", "--sim" }, { "list --trace=", "--trace" }, { "--realtime=1 list", "--realtime" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LoaderOptions o;
        std::string error;
        EXPECT_FALSE(Parse(c.line, &o, &error, Build::Windows));
        // Position 0 is required: the message must open with the option's name, and text found
        // further on fails as well.
        EXPECT_EQ(error.find(std::string(c.option) + " exists only in the simulated build"), 0u) << error;
    }
    LoaderOptions o;
    std::string error;
    // The counterpart: the same kind of options pass in the simulated build, so the refusals above
    // come from the build and not from the syntax.
    EXPECT_TRUE(Parse("--sim mode=dfu --trace - --debugger - --realtime list", &o, &error, Build::Simulated)) << error;

    std::string windows = UsageText(Build::Windows), simulated = UsageText(Build::Simulated);
    // Each word must be missing from one text and present in the other. Without the second check,
    // a word that had left both texts would go on passing unnoticed.
    for (const char* word : { "--sim", "--trace", "--debugger", "--realtime", "--capture", "stand-in", "  4  " }) {
        EXPECT_EQ(windows.find(word), std::string::npos) << word;
        EXPECT_NE(simulated.find(word), std::string::npos) << word;
    }
    for (const std::string& text : { windows, simulated })
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            // The length leaves out the newline and must stay below the console's width: a line of
            // exactly that many bytes fails.
            EXPECT_LT(end - at, (size_t)ConsoleColumns) << text.substr(at, end - at);
        }
}
