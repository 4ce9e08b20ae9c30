// Help as people expect it of a command-line program: `--help`, `-h` and
// `help` on standard output with status 0, a usage of its own for every
// command, and the README's synopses naming every option the help names.
#include "tools/ProgramHarness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <sstream>

using fsrtest::ProgramResult;
using fsrtest::Workplace;

namespace {

// Runs the two command-line programs with requests for help and with mistaken command lines, and
// compares status, standard output and standard error with tables of expected text. Help has to
// come on standard output with status 0; a mistake has to leave standard output empty and be named
// on standard error before the fitting usage. The last part collects the options from each
// command's help and looks for them in the README, so a new option has to be added in both places.
struct HelpCase {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> says;  // parts of standard output
    const char* notSays;            // what a command's own usage leaves out ("" for none)
};

// The instantiation below puts "Requests/" before this suite's name, which keeps it apart from the
// plain TEST that also uses ProgramHelp.
class ProgramHelp : public ::testing::TestWithParam<HelpCase> {};

// A case's name: its program and arguments.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    // GoogleTest accepts only letters, digits and underscores here, and names must be unique.
    // Arguments are joined without a separator and other characters become '_', so different
    // command lines can look alike; the index at the end tells them apart. {"run", "--help"} for
    // fsrestore at index 3 gives fsrestore_run__help_3, and fsarchive without arguments at index 0
    // gives fsarchive__0. The cast is needed because isalnum is undefined for negative values.
    std::string name = std::string(info.param.program) + "_";
    for (const std::string& a : info.param.args)
        for (char ch : a)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name + "_" + std::to_string(info.index);
}

TEST_P(ProgramHelp, GoesToStandardOutputWithStatusZero)
{
    const HelpCase& c = GetParam();
    Workplace w;
    const ProgramResult r = fsrtest::RunProgram(c.program, c.args, w.settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the very start, so nothing may come before the
    // usage.
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
    for (const std::string& part : c.says)
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n--- stdout:\n" << r.out;
    // An empty text is found at 0 in any output, so without this guard the rows that exclude
    // nothing would fail.
    if (*c.notSays) {
        EXPECT_EQ(r.out.find(c.notSays), std::string::npos) << r.out;
    }
}

// The rows for a single command exclude the synopsis of another command, which would appear if the
// program's whole usage were printed instead. `COMMAND --help` and `help COMMAND` are both covered
// for run and create.
const HelpCase kHelpCases[] = {
    {"fsrestore", {"--help"}, {"usage: fsrestore run JOB.json\n", "fsrestore password < PASSWORD", "exit status"}, ""},
    {"fsrestore", {"-h"}, {"fsrestore host --socket PATH [JOB.json]"}, ""},
    {"fsrestore", {"help"}, {"fsrestore control --socket PATH JOB.json", "COMMAND --help"}, ""},
    {"fsrestore", {"run", "--help"}, {"usage: fsrestore run JOB.json\n", "summary"}, "fsrestore host"},
    {"fsrestore", {"help", "run"}, {"usage: fsrestore run JOB.json\n"}, "fsrestore host"},
    {"fsrestore", {"host", "--help"}, {"usage: fsrestore host --socket PATH [JOB.json]", "  --socket PATH"}, "fsrestore run"},
    {"fsrestore", {"control", "-h"}, {"usage: fsrestore control --socket PATH JOB.json"}, "fsrestore run"},
    {"fsrestore", {"password", "--help"}, {"usage: fsrestore password < PASSWORD", "0x646e91de"}, "fsrestore run"},
    {"fsarchive", {"--help"}, {"usage: fsarchive create ", "fsarchive list [--store DIR] --id N", "commands:"}, ""},
    {"fsarchive", {"-h"}, {"fsarchive list"}, ""},
    {"fsarchive", {"help"}, {"fsarchive create"}, ""},
    {"fsarchive", {"create", "--help"},
     {"usage: fsarchive create [--store DIR] --id N", "  --extent-threshold BYTES", "  --app-type T", "PATH...",
      "exit status"},
     "fsarchive list"},
    {"fsarchive", {"help", "create"}, {"  --vtl STREAMS", "  --single-extent"}, "fsarchive list"},
    {"fsarchive", {"list", "--help"}, {"usage: fsarchive list [--store DIR] --id N\n", "  --id N"}, "fsarchive create"},
};

INSTANTIATE_TEST_SUITE_P(Requests, ProgramHelp, ::testing::ValuesIn(kHelpCases), caseName<HelpCase>);

// A wrong command line is not a request for help: the usage goes to
// standard error with the program's status for bad usage.
TEST(ProgramHelp, AWrongCommandLineIsAnsweredOnStandardError)
{
    Workplace w;
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
    };
    // The status for bad usage differs by program: 2 for fsrestore, 1 for fsarchive.
    const Case cases[] = {
        {"fsrestore", {"help", "restore"}, 2},
        {"fsrestore", {"restore"}, 2},
        {"fsarchive", {"help", "extract"}, 1},
        {"fsarchive", {"create", "--id", "1", "--no-such-option", "/tmp"}, 1},
        {"fsarchive", {}, 1},
    };
    for (const Case& c : cases) {
        const ProgramResult r = fsrtest::RunProgram(c.program, c.args, w.settings());
        // One row has no arguments, and args[0] of an empty vector is undefined.
        EXPECT_EQ(r.status, c.status) << c.program << " " << (c.args.empty() ? "" : c.args[0]) << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        // The usage may stand anywhere in the text, as the line naming the mistake comes before
        // it.
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    }
    // The loop checks only that a usage is given; this run checks that the unknown option is named
    // together with its command.
    const ProgramResult r = fsrtest::RunProgram("fsarchive", {"create", "--id", "1", "--no-such-option", "/tmp"},
                                                w.settings());
    EXPECT_NE(r.err.find("--no-such-option is not an option of create"), std::string::npos) << r.err;
}

// A usage mistake is named in the first line of standard error, and the
// usage that follows is the one of the command meant (the program's when
// no command is known), not every command's.
struct UsageMistake {
    const char* program;
    std::vector<std::string> args;
    // Compared with the whole first line, without its line break, so any change of a program's
    // wording has to be made in the table too.
    const char* firstLine;
    const char* command;  // whose usage follows; "" for the program's
};

class UsageMistakes : public ::testing::TestWithParam<UsageMistake> {};

TEST_P(UsageMistakes, NameTheMistakeThenTheCommandsUsage)
{
    const UsageMistake& c = GetParam();
    Workplace w;
    const ProgramResult r = fsrtest::RunProgram(c.program, c.args, w.settings());
    const std::string program = c.program;
    // The table holds no status, since it follows from the program alone.
    EXPECT_EQ(r.status, program == "fsrestore" ? 2 : 1) << r.err;
    EXPECT_EQ(r.out, "");
    const size_t end = r.err.find('\n');
    ASSERT_NE(end, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, end), c.firstLine) << r.err;
    // `end` is the place of a character that was found, so end + 1 is at most the size and
    // substr() cannot throw.
    const std::string usage = r.err.substr(end + 1);
    const std::vector<const char*> commands = program == "fsrestore"
                                                  ? std::vector<const char*>{"run", "host", "control", "password"}
                                                  : std::vector<const char*>{"create", "list"};
    if (*c.command) {
        // The space after the command makes it match as a whole word, with its arguments
        // following.
        EXPECT_EQ(usage.rfind("usage: " + program + " " + c.command + " ", 0), 0u) << r.err;
        // A command's usage also has to point to its full help, as in "fsarchive list --help
        // describes it".
        EXPECT_NE(usage.find(program + " " + c.command + " --help describes it"), std::string::npos) << r.err;
        for (const char* other : commands)
            if (std::string(other) != c.command) {
                // Looks for program and command together, because the bare word could well occur
                // in a description: "fsarchive create " must be absent after a mistake in list.
                EXPECT_EQ(usage.find(program + " " + other + " "), std::string::npos) << other << "\n" << r.err;
            }
    } else {
        EXPECT_EQ(usage.rfind("usage: " + program + " ", 0), 0u) << r.err;
        // With no command known, the usage has to show a synopsis of every command of the program.
        for (const char* command : commands)
            EXPECT_NE(usage.find(program + " " + command + " "), std::string::npos) << command << "\n" << r.err;
    }
}

// Some rows hold two mistakes and so fix which one is named. `list --store` lacks both a value and
// --id, and the missing value is reported; `create --id 9 --store` has no PATH either, with the
// same result. `--chunk -1` shows that a word starting with a dash is still taken as the option's
// value and then refused as a number. The --windows-streams row sets no --client-os, so the 25 in
// its message is the value create uses by default; changing that default changes this row.
const UsageMistake kUsageMistakes[] = {
    {"fsarchive", {}, "fsarchive: no command given", ""},
    {"fsarchive", {"extract"}, "fsarchive: no command extract", ""},
    {"fsarchive", {"help", "extract"}, "fsarchive: no command extract", ""},
    {"fsarchive", {"list"}, "fsarchive list: --id N is missing: the archive file's id in the store", "list"},
    {"fsarchive", {"list", "--id", "abc"}, "fsarchive list: --id takes a number, not abc", "list"},
    {"fsarchive", {"list", "--id"}, "fsarchive list: --id needs a value", "list"},
    {"fsarchive", {"list", "--store"}, "fsarchive list: --store needs a value", "list"},
    {"fsarchive", {"list", "--id", "1", "--all"}, "fsarchive list: --all is not an option of list", "list"},
    {"fsarchive", {"list", "--id", "1", "/tmp"}, "fsarchive list: list takes options only, not /tmp", "list"},
    {"fsarchive", {"create", "--id", "9"}, "fsarchive create: no PATH to back up", "create"},
    {"fsarchive", {"create", "/tmp"}, "fsarchive create: --id N is missing: the archive file's id in the store",
     "create"},
    {"fsarchive", {"create", "--id", "x", "/tmp"}, "fsarchive create: --id takes a number, not x", "create"},
    {"fsarchive", {"create", "--id", "9", "--store"}, "fsarchive create: --store needs a value", "create"},
    {"fsarchive", {"create", "--id", "9", "--chunk", "-1", "/tmp"}, "fsarchive create: --chunk takes a number, not -1",
     "create"},
    {"fsarchive", {"create", "--id", "9", "--vtl", "0", "/tmp"},
     "fsarchive create: --vtl takes a number of streams from 1 to 64, not 0", "create"},
    {"fsarchive", {"create", "--id", "9", "--extent-size", "0", "/tmp"},
     "fsarchive create: --extent-size takes a number of bytes above 0, not 0", "create"},
    {"fsarchive", {"create", "--id", "9", "--hard-links", "soft", "/tmp"},
     "fsarchive create: --hard-links takes inode, index or job, not soft", "create"},
    {"fsarchive", {"create", "--id", "9", "--client-guid", "a/b", "/tmp"},
     "fsarchive create: --client-guid takes a GUID that is one path component, not a/b", "create"},
    {"fsarchive", {"create", "--id", "9", "--single-extent", "/tmp"},
     "fsarchive create: --single-extent needs --extent-size", "create"},
    {"fsarchive", {"create", "--id", "9", "--vms-records", "--extent-size", "4096", "/tmp"},
     "fsarchive create: --vms-records does not go with --extent-size", "create"},
    {"fsarchive", {"create", "--id", "9", "--search-index", "/n.json", "/tmp"},
     "fsarchive create: --search-index backs its node up in place of PATH..., not beside /tmp", "create"},
    {"fsarchive", {"create", "--id", "9", "--snapshot", "--vtl", "1", "/tmp"},
     "fsarchive create: --snapshot does not go with --vtl", "create"},
    {"fsarchive", {"create", "--id", "9", "--windows-streams", "/tmp"},
     "fsarchive create: --windows-streams needs a Windows --client-os (25 is not one)", "create"},
    {"fsarchive", {"create", "--id", "9", "--oracle-db", "X", "/tmp"},
     "fsarchive create: --oracle-db needs --oracle-names", "create"},
    {"fsrestore", {}, "fsrestore: no command given", ""},
    {"fsrestore", {"nosuch"}, "fsrestore: no command nosuch", ""},
    {"fsrestore", {"help", "nosuch"}, "fsrestore: no command nosuch", ""},
    {"fsrestore", {"run"}, "fsrestore run: no job file (JOB.json) given", "run"},
    {"fsrestore", {"run", "a.json", "b.json"}, "fsrestore run: one job file only, not both a.json and b.json", "run"},
    {"fsrestore", {"run", "--socket", "/s", "a.json"}, "fsrestore run: --socket is not an option of run", "run"},
    {"fsrestore", {"run", "-v", "a.json"}, "fsrestore run: -v is not an option of run", "run"},
    {"fsrestore", {"host"}, "fsrestore host: --socket PATH is missing", "host"},
    {"fsrestore", {"host", "--socket"}, "fsrestore host: --socket needs a value (PATH)", "host"},
    {"fsrestore", {"control", "a.json"}, "fsrestore control: --socket PATH is missing", "control"},
    {"fsrestore", {"control", "--socket", "/s"}, "fsrestore control: no job file (JOB.json) given", "control"},
    {"fsrestore", {"password", "secret"},
     "fsrestore password: it takes no arguments: the password is read on standard input", "password"},
};

// The mistakes share caseName with the help cases: it needs only the members `program` and `args`.
INSTANTIATE_TEST_SUITE_P(Cases, UsageMistakes, ::testing::ValuesIn(kUsageMistakes), caseName<UsageMistake>);

// A job file that cannot be read is named with what the system said.
TEST(UsageMistakes, AJobFileThatCannotBeReadSaysWhy)
{
    Workplace w;
    // The causes are the system's own texts for the errors. On Linux a directory can be opened for
    // reading and fails only when it is read, so the second row can meet a later failure than the
    // missing file does.
    const struct {
        std::string path;
        const char* cause;
    } cases[] = {
        {w.root() + "/nofile.json", "No such file or directory"},
        {w.root(), "Is a directory"},
    };
    for (const auto& c : cases) {
        const ProgramResult r = fsrtest::RunProgram("fsrestore", {"run", c.path}, w.settings());
        EXPECT_EQ(r.status, 2) << r.err;
        // The whole of standard error is compared: no usage may follow, since the command line
        // itself was right.
        EXPECT_EQ(r.err, "fsrestore: cannot read the job file " + c.path + ": " + c.cause + "\n");
    }
}

// The indented synopsis lines of the README that start with the program's
// name, with the lines that go on from them.
std::string readmeSynopses(const std::string& program)
{
    std::istringstream in(fsrtest::Slurp(FSR_README_PATH));
    std::string out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // A synopsis starts with exactly four spaces and the program's name. Lines with five or
        // more spaces continue it, but only directly after a line already taken. Anything else
        // ends it, an empty line as well as the four-space synopsis of the other program, so
        // options of fsarchive are not credited to fsrestore.
        if (line.rfind("    " + program + " ", 0) == 0)
            inside = true;
        else if (!(inside && line.rfind("     ", 0) == 0))
            inside = false;
        if (inside)
            out += line + "\n";
    }
    return out;
}

// Every option and command a program's help names is in the README's
// synopsis of that program.
TEST(ReadmeSynopses, NameEveryOptionTheProgramsTake)
{
    Workplace w;
    // Takes lower-case letters and hyphens after the two dashes, so "--extent-size BYTES" gives
    // --extent-size and stops at the space.
    const std::regex option("--[a-z][a-z-]*");
    const struct {
        const char* program;
        std::vector<const char*> commands;
    } programs[] = {
        {"fsrestore", {"run", "host", "control", "password"}},
        {"fsarchive", {"create", "list"}},
    };
    for (const auto& p : programs) {
        const std::string synopses = readmeSynopses(p.program);
        // Stops here with one clear message; otherwise every option below would fail on its own.
        ASSERT_FALSE(synopses.empty()) << "no synopsis of " << p.program << " in " << FSR_README_PATH;
        for (const char* command : p.commands) {
            EXPECT_NE(synopses.find(std::string(p.program) + " " + command), std::string::npos)
                << p.program << " " << command << "\n" << synopses;
            const ProgramResult r = fsrtest::RunProgram(p.program, {command, "--help"}, w.settings());
            // A help that failed might name no options at all, and the loop below would then pass
            // without checking anything.
            ASSERT_EQ(r.status, 0) << r.err;
            std::set<std::string> named;
            // The iterators refer to r.out and `option` without copying them, so both have to
            // outlive the loop. The default-constructed `end` marks the end of the matches, and
            // the set keeps an option named several times from being reported more than once.
            for (std::sregex_iterator it(r.out.begin(), r.out.end(), option), end; it != end; ++it)
                named.insert(it->str());
            // --help goes with every command, so the synopses need not list it.
            named.erase("--help");
            for (const std::string& o : named)
                EXPECT_NE(synopses.find(o), std::string::npos)
                    << p.program << " " << command << ": " << o << " is not in the README's synopsis\n" << synopses;
        }
    }
}

}  // namespace
