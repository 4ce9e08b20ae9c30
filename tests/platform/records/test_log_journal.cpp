/*
 * Tests the log writer, the event and job clients that write records, and the journal those
 * records end in, using real files below a temporary directory. Each test points the settings at
 * its own root, drives the clients, then reads the log or journal back and compares it. Writer,
 * settings and journal are shared by the whole process, so the fixture resets them before and
 * after each test. Arguments appended with << gather until the next event or pending cause, which
 * takes them into its record. Records made before a job id is known are held and flushed once one
 * is set.
 */
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/JobJournal.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns the lines without their newlines. A file that cannot be opened gives an empty vector, so
// callers see a missing log as a wrong line count or a text not found.
std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Settings, log and job results below a fresh temporary root.
class LogJournalTest : public ::testing::Test {
protected:
    // The settings must be in place before the log writer reloads, because it takes its threshold
    // and log directory from them.
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "fsr_journal_XXXXXX").string();
        // mkdtemp replaces the X characters inside tmpl itself, so m_dir can be set only
        // afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_root = m_dir + "/root";
        writeSettings("");
        ZBPlatformInfo::clearOverrides();
        CLogWriterInterface::instance()->setSink(nullptr);
        CLogWriterInterface::instance()->reloadSettings();
        JobJournal::setRecorder(nullptr);
        JobJournal::reset();
    }

    // Recorders and sinks in these tests capture locals of the test body by reference, so they
    // must be gone before anything else logs or records. The settings path is dropped before the
    // directory holding the file is removed.
    void TearDown() override
    {
        JobJournal::setRecorder(nullptr);
        JobJournal::reset();
        CLogWriterInterface::instance()->setSink(nullptr);
        ZBPlatformInfo::clearOverrides();
        ZBPlatformInfo::setSettingsPath("");
        CLogWriterInterface::instance()->reloadSettings();
        fs::remove_all(m_dir);
    }

    // Replaces the whole file on each call, so earlier extras are lost. Extra text without a
    // section header of its own falls under [Base], as the dJOBRESULTS lines do. The log writer is
    // not reloaded here; a test that changes log settings must call reloadSettings() itself.
    void writeSettings(const std::string& extra)
    {
        std::ofstream out(m_dir + "/settings.ini", std::ios::trunc);
        out << "[Base]\ndBASEHOME=" << m_root << "\n" << extra;
        // Closing flushes the text, so the reload below reads the complete file.
        out.close();
        ZBPlatformInfo::setSettingsPath(m_dir + "/settings.ini");
        ZBPlatformInfo::reload();
    }

    std::string logFile() const { return m_root + "/log/fsrestore.log"; }

    // The temporary directory, holding the settings file and removed at the end.
    std::string m_dir;
    // The base directory named in the settings. The fixture does not create it; the log and
    // journal appear below it when first written.
    std::string m_root;
};

// --- log writer ---------------------------------------------------------------

TEST_F(LogJournalTest, LevelIsCheckedBeforeArgumentsAreFormatted)
{
    CLogWriterInterface* w = CLogWriterInterface::instance();
    std::vector<int> levels;
    std::vector<std::string> texts;
    std::vector<std::string> functions;
    w->setSink([&](int level, const char* function, const std::string& text) {
        levels.push_back(level);
        texts.push_back(text);
        functions.push_back(function);
    });
    w->setLevel(2);
    // Counts how often the argument expression runs, which shows whether a suppressed call still
    // pays for its arguments.
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    // With threshold 2, levels -1, 0, 1 and 2 pass and evaluate the argument four times; 3 and 4
    // must not touch it. The fourth text is therefore "level 2 arg 4".
    for (int level = -1; level <= 4; ++level)
        FSR_LOG(level, "level %d arg %d", level, arg());
    FSR_LOG(0, "no arguments");
    EXPECT_EQ(levels, (std::vector<int>{-1, 0, 1, 2, 0}));
    EXPECT_EQ(evaluated, 4);
    EXPECT_EQ(texts[3], "level 2 arg 4");
    EXPECT_EQ(texts[4], "no arguments");
    // GoogleTest puts the test's code in a method named TestBody, so the caller's function name
    // must contain it.
    EXPECT_NE(functions[0].find("TestBody"), std::string::npos);

    // Errors and important lines are written even below every threshold.
    w->setLevel(-1);
    levels.clear();
    FSR_LOG(-1, "error");
    FSR_LOG(0, "important");
    FSR_LOG(1, "detail");
    EXPECT_EQ(levels, (std::vector<int>{-1, 0}));
    EXPECT_TRUE(w->isEnabled(0));
    EXPECT_FALSE(w->isEnabled(1));
}

TEST_F(LogJournalTest, ThresholdComesFromSettings)
{
    struct {
        const char* setting; // null: not set
        // Text that is not a number, an empty value and the out-of-range 99999 fall back to 1,
        // just like a missing setting; "-1" is accepted as it stands.
        int level;
    } cases[] = {{nullptr, 1}, {"3", 3}, {"0", 0}, {"-1", -1}, {"abc", 1}, {"99999", 1}, {"", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(missing)");
        // Null writes no section at all, while "" writes the key with nothing after it, so the two
        // cases differ.
        writeSettings(c.setting != nullptr
                          ? std::string("[EventManager]\nnDebugLevel=") + c.setting + "\n"
                          : std::string());
        CLogWriterInterface::instance()->reloadSettings();
        EXPECT_EQ(CLogWriterInterface::instance()->getLevel(), c.level);
        // The macros' quick test follows every change of the threshold.
        const int top = std::max(c.level, 0);
        // Levels -1 and 0 pass under any threshold, so the highest level written is at least 0:
        // with threshold -1, level 0 passes and level 1 does not.
        EXPECT_TRUE(CLogWriterInterface::mayWrite(top));
        EXPECT_FALSE(CLogWriterInterface::mayWrite(top + 1));
    }
}

TEST_F(LogJournalTest, FileGetsExactlyOneLinePerCallFromManyThreads)
{
    CLogWriterInterface* w = CLogWriterInterface::instance();
    w->setLevel(1);
    const int threads = 4;
    const int calls = 50;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < calls; ++i)
                FSR_LOG(1, "thread %d call %d", t, i);
        });
    for (auto& th : pool)
        th.join();
    // Logged after the joins, so it is the last line of the file. The newline and the control byte
    // must be escaped to keep one call on one line. The space after \x01 also ends the hex escape,
    // which would otherwise take in the "e" of "end".
    FSR_LOG(0, "two\nlines\x01 end\n");

    std::vector<std::string> lines = readLines(logFile());
    // 4 threads with 50 calls each, plus the line above, make 201.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * calls + 1));
    // Describes a whole line: UTC time with milliseconds, a number, level 1, function and line
    // number, then the message. Lines mixed together by two threads would not match. The \S*
    // leaves room for what the compiler adds to the name for the lambda.
    const std::regex shape(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ 1 .*TestBody\(\)\S*:\d+ thread (\d+) call (\d+)$)");
    // A set drops repeats, so 200 distinct pairs mean that no call was lost or written twice. The
    // loop leaves out the last line, which has another level and text.
    std::set<std::pair<int, int>> seen;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
        seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * calls));
    EXPECT_NE(lines.back().find(" 0 "), std::string::npos);
    EXPECT_NE(lines.back().find("two\\nlines\\x01 end"), std::string::npos) << lines.back();
    EXPECT_EQ(w->currentLogFile(), logFile());

    struct stat st;
    ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
    // Other users get no access and the owner can read and write; the group's bits are left
    // unchecked.
    EXPECT_EQ(st.st_mode & 0007, 0u);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(LogJournalTest, EvDebugForwardsWithLevelsAndThreadJobTag)
{
    CLogWriterInterface::instance()->setLevel(2);
    EvDebug dbg;
    dbg.Debug("Fn::one", "debug %d", 1);
    // Level 3 is above the threshold of 2, so this line must not reach the file.
    dbg.DebugLvl(3, "Fn::two", "hidden");
    dbg.DebugLvl(2, "Fn::three", "shown");
    dbg.Error("Fn::four", "error %s", "x");

    EvDebugFileInstance job(77);
    ThLvlEvDebugFileInstance threadInstance(job);
    // Attaches the job tag to the calling thread only, which is why the line from the second
    // thread is expected without it.
    EXPECT_TRUE(EvDebug::initialize(&threadInstance, 0x72471d55, 0, false, ""));
    dbg.Debug("Fn::five", "tagged");
    std::thread other([&] { dbg.Debug("Fn::six", "other thread"); });
    other.join();
    // A null instance takes the tag off again, so the next line from this thread is plain.
    EvDebug::initialize(nullptr, 0x72471d55, 0, false, "");
    dbg.Debug("Fn::seven", "untagged again");

    std::string all;
    for (const std::string& l : readLines(logFile()))
        all += l + "\n";
    // Debug() logs at level 1 and Error() at -1. These calls pass no source line, so 0 stands
    // after the function name.
    EXPECT_NE(all.find(" 1 Fn::one:0 debug 1\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    EXPECT_NE(all.find(" 2 Fn::three:0 shown\n"), std::string::npos);
    EXPECT_NE(all.find(" -1 Fn::four:0 error x\n"), std::string::npos);
    EXPECT_NE(all.find(" [job 77] 1 Fn::five:0 tagged\n"), std::string::npos);
    EXPECT_NE(all.find(" 1 Fn::six:0 other thread\n"), std::string::npos);
    EXPECT_EQ(all.find("[job 77] 1 Fn::six"), std::string::npos);
    EXPECT_NE(all.find(" 1 Fn::seven:0 untagged again\n"), std::string::npos);
}

// A log that cannot be opened is named once on stderr, with why; its lines
// do not follow it there.
TEST_F(LogJournalTest, UnopenableLogIsNamedOnceOnStderr)
{
    // A regular file where a directory is needed makes opening the log fail whatever rights the
    // test runs with. The temporary stream closes at the end of the statement.
    std::ofstream(m_dir + "/plainfile") << "x";
    writeSettings("[EventManager]\ndEVLOGDIR=" + m_dir + "/plainfile/log\n");
    CLogWriterInterface::instance()->reloadSettings();
    testing::internal::CaptureStderr();
    FSR_LOG(0, "not to stderr %d", 5);
    // A second failing line, to show that the notice is not repeated.
    FSR_LOG(-1, "not to stderr %d", 6);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string notice = "the log " + m_dir + "/plainfile/log/fsrestore.log cannot be opened: ";
    const size_t at = err.find(notice);
    ASSERT_NE(at, std::string::npos) << err;
    // Searching from one past the first match finds only a second notice.
    EXPECT_EQ(err.find(notice, at + 1), std::string::npos) << err;
    // Leaves out the first letter so that its case does not matter.
    EXPECT_NE(err.find("ot a directory", at), std::string::npos) << err;  // why
    EXPECT_EQ(err.find("not to stderr"), std::string::npos) << err;
    // The path is empty while no log is open, even though one is configured.
    EXPECT_EQ(CLogWriterInterface::instance()->currentLogFile(), "");
}

// --- events -------------------------------------------------------------------

TEST_F(LogJournalTest, EventArgumentsRoundTripAsTheirTypes)
{
    // Pointers to the four raising methods, so that one loop checks them all and only the severity
    // differs.
    struct {
        void (EvEvent::*raise)(unsigned int, long long, long long);
        const char* severity;
    } kinds[] = {{&EvEvent::CriticalEvent, "critical"},
                 {&EvEvent::MajorEvent, "major"},
                 {&EvEvent::MinorEvent, "minor"},
                 {&EvEvent::InfoEvent, "info"}};

    EvEvent ev;
    ev.setJobId(4711);
    EXPECT_EQ(ev.getJobId(), 4711);
    for (const auto& k : kinds) {
        // Covers each operand type with its expected tag: int becomes 5, the unsigned types 10,
        // and both kinds of string 11. The hex literal 0x18000001 fits in an int, so it is tagged
        // 5, whereas the cast one before it is tagged 10.
        ev << static_cast<unsigned long long>(0x1800000e) << 0x18000001 << -5
           << "dest dir" << std::string("machine") << 4000000000u << ULONG_MAX;
        (ev.*k.raise)(0x17000029, 4711, 0);
    }
    // Also shows that the raise before it used up its arguments; leftovers would appear in this
    // record.
    ev.MajorEvent(0x1c000082, 0, 0); // nothing appended: no arguments

    std::vector<json> recs = JobJournal::readJournal(4711);
    ASSERT_EQ(recs.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(kinds[i].severity);
        const json& r = recs[i];
        EXPECT_EQ(r["kind"], "event");
        EXPECT_EQ(r["jobId"], 4711);
        EXPECT_EQ(r["severity"], kinds[i].severity);
        EXPECT_EQ(r["code"], "0x17000029");
        EXPECT_EQ(r["param1"], 4711);
        EXPECT_TRUE(std::regex_match(r["t"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
        // Order matters in a JSON array, so this checks the sequence of the arguments as well as
        // their types and values.
        json expected = json::array({{{"type", 10}, {"value", 0x1800000eULL}},
                                     {{"type", 5}, {"value", 0x18000001}},
                                     {{"type", 5}, {"value", -5}},
                                     {{"type", 11}, {"value", "dest dir"}},
                                     {{"type", 11}, {"value", "machine"}},
                                     {{"type", 10}, {"value", 4000000000ULL}},
                                     {{"type", 10}, {"value", static_cast<uint64_t>(ULONG_MAX)}}});
        EXPECT_EQ(r["args"], expected);
    }
    EXPECT_EQ(recs[4]["code"], "0x1c000082");
    EXPECT_EQ(recs[4]["args"], json::array());

    struct stat st;
    ASSERT_EQ(::stat(JobJournal::journalPath(4711).c_str(), &st), 0);
    EXPECT_EQ(JobJournal::journalPath(4711), m_root + "/jobresults/journal-4711.jsonl");
    EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(LogJournalTest, RawArgumentsAreLittleEndianAndUnknownTypesDropped)
{
    EvEvent ev;
    ev.setJobId(5);
    // The lowest byte comes first, so fe ff ff ff is 0xfffffffe, which is -2 as a signed 32-bit
    // value; the eight bytes below read as 0x0102030405060708.
    const unsigned char minusTwo[4] = {0xfe, 0xff, 0xff, 0xff};
    const unsigned char big[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    ev.addArgument(minusTwo, EV_ARG_INT32);
    ev.addArgument(big, EV_ARG_UINT64);
    // Type 7 is unknown and is dropped, and so is the null pointer in the next line. Of six
    // arguments four remain, and the others keep their order.
    ev.addArgument("text", 7);
    ev.addArgument(nullptr, EV_ARG_STRING);
    ev.addArgument("bad\xff\xfename", EV_ARG_STRING);
    // Unlike a null given to addArgument, a null string appended with << is kept as an empty text,
    // the fourth argument.
    ev << static_cast<const char*>(nullptr);
    ev.MinorEvent(0x18000032);

    std::vector<json> recs = JobJournal::readJournal(5);
    ASSERT_EQ(recs.size(), 1u);
    const json& args = recs[0]["args"];
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0]["value"], -2);
    EXPECT_EQ(args[1]["value"], 0x0102030405060708ULL);
    EXPECT_EQ(args[2]["type"], 11); // not valid UTF-8, yet the record is whole
    // Only the part before the invalid bytes is compared, so the test does not depend on how they
    // are replaced.
    EXPECT_EQ(args[2]["value"].get<std::string>().substr(0, 3), "bad");
    EXPECT_EQ(args[3]["value"], "");
}

TEST_F(LogJournalTest, ThreadsSharingAnEventKeepTheirOwnArguments)
{
    // One object serves three threads, so pending arguments have to be kept per thread. In a
    // common list, the number from one thread could end up beside the text of another, or a record
    // could hold more than two arguments.
    EvEvent ev;
    ev.setJobId(6);
    const int perThread = 200;
    std::vector<std::thread> pool;
    for (int t = 1; t <= 3; ++t)
        pool.emplace_back([&ev, t] {
            for (int i = 0; i < perThread; ++i) {
                ev << t << ("thread " + std::to_string(t));
                ev.MinorEvent(0x17000001);
            }
        });
    for (auto& th : pool)
        th.join();

    std::vector<json> recs = JobJournal::readJournal(6);
    // 3 threads with 200 events each give 600 records; the map below checks that each thread has
    // its full share.
    ASSERT_EQ(recs.size(), static_cast<size_t>(3 * perThread));
    std::map<int, int> perThreadCount;
    for (const json& r : recs) {
        ASSERT_EQ(r["args"].size(), 2u) << r.dump();
        int t = r["args"][0]["value"];
        EXPECT_EQ(r["args"][1]["value"], "thread " + std::to_string(t));
        ++perThreadCount[t];
    }
    EXPECT_EQ(perThreadCount, (std::map<int, int>{{1, perThread}, {2, perThread}, {3, perThread}}));
}

// --- job clients --------------------------------------------------------------

TEST_F(LogJournalTest, PendingCausesProgressAndCompletion)
{
    ZBRstJobClient jc;
    ASSERT_TRUE(jc.init("fsrestore", 4711, 4, false, nullptr));
    EXPECT_EQ(jc.getJobId(), 4711);
    jc << "user1";
    // Takes "user1" into its record, leaving the list empty for the next arguments.
    jc.setPendingCause(0x17000073, 0, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    jc << 42 << static_cast<unsigned long>(7);
    // Writes two records, a pending cause and then an event, and both carry the same two
    // arguments. Seven calls thus give eight records.
    jc.setPendingCauseAndEvent(0x170000b5, 9, 0, false, 300, false, 0, 0, 0, 0);
    // Nothing was appended since the call above, so this record must have an empty argument list.
    jc.setPendingCause(0x1c000082);
    EXPECT_TRUE(jc.addJobProgress(20));
    EXPECT_TRUE(jc.updateJobProgress(100));
    EXPECT_TRUE(jc.complete(3, 1, 0));

    std::vector<json> recs = JobJournal::readJournal(4711);
    std::vector<std::string> kinds;
    for (const json& r : recs)
        kinds.push_back(r["kind"]);
    ASSERT_EQ(kinds, (std::vector<std::string>{"init", "pendingCause", "pendingCause", "event",
                                               "pendingCause", "progress", "progress",
                                               "complete"}));
    EXPECT_EQ(recs[0]["client"], "restore");
    EXPECT_EQ(recs[0]["name"], "fsrestore");
    EXPECT_EQ(recs[0]["platformType"], 4);

    EXPECT_EQ(recs[1]["code"], "0x17000073");
    EXPECT_EQ(recs[1]["msgType"], 300);
    EXPECT_EQ(recs[1]["event"], false);
    EXPECT_EQ(recs[1]["args"], json::array({{{"type", 11}, {"value", "user1"}}}));

    json twoArgs = json::array({{{"type", 5}, {"value", 42}}, {{"type", 10}, {"value", 7}}});
    EXPECT_EQ(recs[2]["code"], "0x170000b5");
    EXPECT_EQ(recs[2]["event"], true);
    EXPECT_EQ(recs[2]["args"], twoArgs);
    EXPECT_EQ(recs[3]["code"], "0x170000b5");
    // The level is the second argument of setPendingCauseAndEvent and appears in the event record.
    EXPECT_EQ(recs[3]["level"], 9);
    EXPECT_EQ(recs[3]["args"], twoArgs);

    EXPECT_EQ(recs[4]["args"], json::array());
    EXPECT_EQ(recs[5]["op"], "add");
    EXPECT_EQ(recs[5]["value"], 20);
    EXPECT_EQ(recs[6]["op"], "update");
    EXPECT_EQ(recs[6]["value"], 100);
    // complete(3, 1, 0) gives status, statusFor and pendingCause in that order.
    EXPECT_EQ(recs[7]["status"], 3);
    EXPECT_EQ(recs[7]["statusFor"], 1);
    EXPECT_EQ(recs[7]["pendingCause"], 0);
}

TEST_F(LogJournalTest, RecordsBeforeTheJobIdAreHeldThenFlushedInOrder)
{
    std::vector<std::pair<long long, std::string>> recorded;
    // The recorder is called as each record is made, before any file exists. It writes to a local
    // vector, and TearDown removes it.
    JobJournal::setRecorder([&](long long jobId, const json& r) {
        recorded.emplace_back(jobId, r["kind"].get<std::string>());
    });

    EvEvent ev;
    ZBRstJobClient jc;
    ev << "early";
    ev.MajorEvent(0x17000078, 0, 0);
    jc.setPendingCause(0x17000078);
    jc.updateJobProgress(1);
    EXPECT_EQ(JobJournal::heldRecords(), 3u);
    // Seen at once, though no job is known yet.
    EXPECT_EQ(recorded, (std::vector<std::pair<long long, std::string>>{
                            {0, "event"}, {0, "pendingCause"}, {0, "progress"}}));
    // While records are held, no journal is created for the id that will be set later.
    EXPECT_FALSE(fs::exists(JobJournal::journalPath(99)));

    // Setting the id on any one object makes 99 the current job and flushes the records held for
    // all of them, including those from jc.
    ev.setJobId(99);
    EXPECT_EQ(JobJournal::heldRecords(), 0u);
    EXPECT_EQ(JobJournal::getJobId(), 99);
    ev.InfoEvent(0x17000002);

    std::vector<json> recs = JobJournal::readJournal(99);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0]["kind"], "event");
    EXPECT_EQ(recs[0]["code"], "0x17000078");
    EXPECT_EQ(recs[0]["args"][0]["value"], "early");
    EXPECT_EQ(recs[1]["kind"], "pendingCause");
    EXPECT_EQ(recs[2]["kind"], "progress");
    EXPECT_EQ(recs[3]["code"], "0x17000002");
    // The held records get the job id when they are flushed, although the recorder saw them with
    // 0.
    for (const json& r : recs)
        EXPECT_EQ(r["jobId"], 99);
    ASSERT_EQ(recorded.size(), 4u); // flushing does not report them again
    EXPECT_EQ(recorded[3], (std::pair<long long, std::string>{99, "event"}));
}

TEST_F(LogJournalTest, ObjectsWithAJobIdKeepToTheirJob)
{
    EvEvent first;
    EvEvent second;
    first.setJobId(1);
    second.setJobId(2); // now the current job
    // An object without an id writes to whatever job is current, here 2, while first stays with
    // job 1 although that is no longer current.
    EvEvent noId;
    first.MajorEvent(0x17000001);
    noId.MajorEvent(0x17000003);
    ASSERT_EQ(JobJournal::readJournal(1).size(), 1u);
    std::vector<json> two = JobJournal::readJournal(2);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0]["code"], "0x17000003");
}

TEST_F(LogJournalTest, JobControlClient)
{
    ZBJobCtrlClient ctrl(0);
    EXPECT_FALSE(ctrl.finishedWorkWithoutExit(120000)); // not registered yet
    EXPECT_FALSE(ctrl.checkQuitFlag());
    ASSERT_TRUE(ctrl.Init2(4712, "fsrestore", 7, 2, "multi stream", nullptr));
    EXPECT_EQ(ctrl.GetJobID(), 4712);
    EXPECT_FALSE(ctrl.checkQuitFlag());
    EXPECT_TRUE(ctrl.finishedWorkWithoutExit(120000));
    // The quit flag is a file whose presence is enough: opening the stream creates it empty, and
    // the next check must report it.
    std::ofstream(ZBJobCtrlClient::quitFilePath(4712)) << "";
    EXPECT_EQ(ZBJobCtrlClient::quitFilePath(4712), m_root + "/jobresults/quit-4712");
    EXPECT_TRUE(ctrl.checkQuitFlag());

    std::vector<json> recs = JobJournal::readJournal(4712);
    // The calls made before Init2 and the quit checks leave no record, so only the registration
    // and the finished work remain.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["kind"], "init");
    EXPECT_EQ(recs[0]["client"], "jobControl");
    EXPECT_EQ(recs[0]["controlFlags"], 7);
    EXPECT_EQ(recs[0]["platformType"], 2);
    EXPECT_EQ(recs[1]["kind"], "workFinished");
    EXPECT_EQ(recs[1]["timeoutMs"], 120000);
}

TEST_F(LogJournalTest, ClientsFailWithoutJobResultsRootOrJobId)
{
    ZBRstJobClient jc;
    // Job id 0 is refused even though the job results directory could be used.
    EXPECT_FALSE(jc.init("fsrestore", 0, 4, false, nullptr));
    ZBBkpJobClient backup;
    ASSERT_TRUE(backup.init("fsbackup", 31, 4));
    EXPECT_TRUE(backup.addBackupFileFailures(3));
    std::vector<json> recs = JobJournal::readJournal(31);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1]["op"], "backupFileFailures");
    EXPECT_EQ(recs[1]["value"], 3);

    std::ofstream(m_dir + "/plainfile") << "x";
    // Falls under [Base] and names a path below a regular file, so the directory cannot be
    // created.
    writeSettings("dJOBRESULTS=" + m_dir + "/plainfile/jr\n");
    ZBRstJobClient blocked;
    EXPECT_FALSE(blocked.init("fsrestore", 8, 4, false, nullptr));
    // A failed init must not leave the id behind, or the client would look registered.
    EXPECT_EQ(blocked.getJobId(), 0);
    ZBJobCtrlClient ctrl;
    EXPECT_FALSE(ctrl.Init2(8, "fsrestore", 4, 4, "", nullptr));
    EXPECT_FALSE(ctrl.finishedWorkWithoutExit(1000));

    // A created root is fine.
    writeSettings("dJOBRESULTS=" + m_dir + "/new/deeper/jr\n");
    // The client whose init failed at the start can be used again, and init creates the missing
    // levels of the path.
    EXPECT_TRUE(jc.init("fsrestore", 8, 4, false, nullptr));
    EXPECT_TRUE(fs::is_directory(m_dir + "/new/deeper/jr"));
}

} // namespace
