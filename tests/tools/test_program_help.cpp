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

struct HelpCase {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> says;  // parts of standard output
    const char* notSays;            // what a command's own usage leaves out ("" for none)
};

class ProgramHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(ProgramHelp, GoesToStandardOutputWithStatusZero)
{
    const HelpCase& c = GetParam();
    Workplace w;
    const ProgramResult r = fsrtest::RunProgram(c.program, c.args, w.settings());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
    for (const std::string& part : c.says)
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n--- stdout:\n" << r.out;
    if (*c.notSays) {
        EXPECT_EQ(r.out.find(c.notSays), std::string::npos) << r.out;
    }
}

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

INSTANTIATE_TEST_SUITE_P(Requests, ProgramHelp, ::testing::ValuesIn(kHelpCases), [](const auto& info) {
    std::string name = std::string(info.param.program) + "_";
    for (const std::string& a : info.param.args)
        for (char ch : a)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name + "_" + std::to_string(info.index);
});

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
    const Case cases[] = {
        {"fsrestore", {"help", "restore"}, 2},
        {"fsrestore", {"restore"}, 2},
        {"fsarchive", {"help", "extract"}, 1},
        {"fsarchive", {"create", "--id", "1", "--no-such-option", "/tmp"}, 1},
        {"fsarchive", {}, 1},
    };
    for (const Case& c : cases) {
        const ProgramResult r = fsrtest::RunProgram(c.program, c.args, w.settings());
        EXPECT_EQ(r.status, c.status) << c.program << " " << (c.args.empty() ? "" : c.args[0]) << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    }
    const ProgramResult r = fsrtest::RunProgram("fsarchive", {"create", "--id", "1", "--no-such-option", "/tmp"},
                                                w.settings());
    EXPECT_NE(r.err.find("--no-such-option is not an option of create"), std::string::npos) << r.err;
}

// The indented synopsis lines of the README that start with the program's
// name, with the lines that go on from them.
std::string readmeSynopses(const std::string& program)
{
    std::istringstream in(fsrtest::Slurp(FSR_README_PATH));
    std::string out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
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
        ASSERT_FALSE(synopses.empty()) << "no synopsis of " << p.program << " in " << FSR_README_PATH;
        for (const char* command : p.commands) {
            EXPECT_NE(synopses.find(std::string(p.program) + " " + command), std::string::npos)
                << p.program << " " << command << "\n" << synopses;
            const ProgramResult r = fsrtest::RunProgram(p.program, {command, "--help"}, w.settings());
            ASSERT_EQ(r.status, 0) << r.err;
            std::set<std::string> named;
            for (std::sregex_iterator it(r.out.begin(), r.out.end(), option), end; it != end; ++it)
                named.insert(it->str());
            named.erase("--help");
            for (const std::string& o : named)
                EXPECT_NE(synopses.find(o), std::string::npos)
                    << p.program << " " << command << ": " << o << " is not in the README's synopsis\n" << synopses;
        }
    }
}

}  // namespace
