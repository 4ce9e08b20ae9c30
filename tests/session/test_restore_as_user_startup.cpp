// Start-up of a job that restores as another user: the password road and
// the enforced owner id, what fails start-up, and what a job leaves behind
// for the next one.
#include "harness/SessionHarness.h"
#include "harness/ThrowawayUser.h"
#include "platform/host/UserAccounts.h"
#include "session/FqnRestore.h"
#include "session/SessionGlobals.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

using namespace std::chrono_literals;
using fsrtest::SessionRun;
using fsrtest::TestEnvironment;
using fsrtest::ThrowawayUser;

namespace {

// Serves both as the password of the throwaway account and as the text searched for in the log and
// journal at the end, so it has to stay unusual enough not to turn up there by chance.
const char kClearPassword[] = "Tr0ub4dor&3-restore";

// Gives the encrypted form that a job's task options carry. A failed encryption is recorded with
// its error text, but the caller still goes on with whatever out holds.
std::string stored(const std::string& clear)
{
    std::string out, error;
    EXPECT_TRUE(ZBPassword::encrypt(clear, out, error)) << error;
    return out;
}

// A user id that no account has.
uid_t unusedUid()
{
    // getpwuid gives null for an id without an account, so the search stops at the first free id
    // from 61000 upwards.
    for (uid_t id = 61000; id < 65000; ++id)
        if (::getpwuid(id) == nullptr)
            return id;
    return 64999;
}

// One start-up scenario: what the job is given and how it must turn out. The value of impersonates
// is read only when starts is true, because a job that fails start-up has no running state to look
// at.
struct StartCase {
    // Also becomes the suffix of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* label;
    // The job's task options, made once the user exists.
    std::function<nlohmann::json(const ThrowawayUser&)> task;
    const char* enforce;  // global parameter; null: not set
    bool starts;
    bool impersonates;
};

// GoogleTest finds this overload through the type and prints the label in its messages instead of
// the raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

// Each case gets an account of its own, which lives in the fixture and so outlasts the environment
// and the session made in the test body.
class RestoreAsUserStartup : public ::testing::TestWithParam<StartCase> {
protected:
    void SetUp() override
    {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the body may use
        // m_user without testing it for null.
        if (::getuid() != 0)
            GTEST_SKIP() << "making users and switching ids needs root";
        m_user = std::make_unique<ThrowawayUser>(kClearPassword);
        ASSERT_TRUE(m_user->ok()) << m_user->error();
    }
    std::unique_ptr<ThrowawayUser> m_user;
};

// Builds the options of the password road. The password goes in exactly as given, so the caller
// decides whether it is the stored form or clear text. nlohmann::json reads a list of pairs that
// begin with strings as an object, hence the nested braces.
nlohmann::json asUser(const std::string& name, const std::string& password)
{
    return {{"options", {{"0x3dc4af91", 1}, {"0x4322b07d", name}, {"0x646e91de", password}}}};
}

// The owner id travels as text, which lets the cases pass values that no uid_t could hold, such as
// "abc" or "99999999999".
nlohmann::json enforcedOwner(const std::string& text) { return {{"options", {{"0x1d4ca", text}}}}; }

TEST_P(RestoreAsUserStartup, DecidesOnceAndFailsClosed)
{
    const StartCase& c = GetParam();
    TestEnvironment env;
    const long long jobId = 940;
    // Kept for the scans at the end, which need the very stored form this job was given and so
    // read it back from here rather than encrypt again.
    const nlohmann::json task = c.task(*m_user);
    env.taskOptions(jobId, task);
    // Null leaves the parameter alone, which is what separates enforcement_not_set from
    // enforcement_off, where it is set to "0".
    if (c.enforce)
        env.setting("GlobalParam", "EnforceUnixUserPermissionsOnRestore", c.enforce);
    // umask can only be read by setting it, so a mask is set and the old one put back at once.
    const mode_t umaskBefore = ::umask(022);
    ::umask(umaskBefore);

    SessionRun run;
    const bool started = run.startJob(fsrtest::MakeInitData(jobId, 29));
    EXPECT_EQ(started, c.starts);
    if (c.starts) {
        // These globals belong to the whole process and are cleared when the job ends, so they
        // have to be read before the restore end is sent.
        EXPECT_EQ(g_impersonated.load(), c.impersonates);
        if (c.impersonates) {
            EXPECT_EQ(uPwd.pw_uid, m_user->uid());
            EXPECT_EQ(uPwd.pw_gid, m_user->gid());
        }
        EXPECT_TRUE(env.events(0x17000073).empty());
        // A started job runs until its peer sends the restore end. Waiting for finished() then
        // makes sure that the checks on leftovers below do not look at a job that is still closing
        // down.
        ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
        ASSERT_TRUE(run.finished());
    } else {
        // A job that fails start-up ends by itself. Waiting for that first makes the count of
        // failure messages final.
        ASSERT_TRUE(run.finished());
        EXPECT_EQ(run.peer().count(FSR_MSG_FAILURE), 1u);
        // The sentence, with its trailing space, is the same for a bad password, an unknown user
        // and a bad owner id, so it does not tell which check refused.
        EXPECT_EQ(run.session().getFailureReason(), "Restore: Error impersonating as user. ");
        EXPECT_TRUE(run.session().hasFatalError());
        const std::vector<nlohmann::json> events = env.events(0x17000073);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["severity"], "major");
    }
    // Start-up never changed the ids of any thread, and the job's end leaves
    // nothing for the next job of the process.
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
    EXPECT_FALSE(g_impersonated.load());
    // An impersonating case had the account's uid here while the job ran, so zero shows that the
    // entry was reset.
    EXPECT_EQ(uPwd.pw_uid, 0u);
    EXPECT_TRUE(g_restoreUserGroups.empty());
    // Puts the first mask back and, in the same call, returns the one the job left behind.
    const mode_t umaskAfter = ::umask(umaskBefore);
    EXPECT_EQ(umaskAfter, umaskBefore);

    // Neither the password nor its stored form reaches the log or the journal.
    const std::string storedForm = task["options"].value("0x646e91de", std::string("\x01"));
    // Without a password in the options storedForm is the single byte 0x01. An empty fallback
    // would be found at position 0 of each line and fail the check.
    for (const std::string& line : env.logLines()) {
        EXPECT_EQ(line.find(kClearPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(storedForm), std::string::npos) << line;
    }
    // dump() writes control characters as escapes, so the 0x01 fallback cannot match a record
    // either.
    for (const nlohmann::json& rec : env.journal()) {
        EXPECT_EQ(rec.dump().find(kClearPassword), std::string::npos);
        EXPECT_EQ(rec.dump().find(storedForm), std::string::npos);
    }
}

// The lambdas run inside the test body, when the account exists. The enforced cases fix how the id
// is read: for uid 1001, "1001:x" is accepted but "1001x" is not, and 99999999999 lies above the
// 32-bit limit of 4294967295. An empty or absent id fails start-up too, instead of switching
// enforcement off.
INSTANTIATE_TEST_SUITE_P(
    Jobs, RestoreAsUserStartup,
    ::testing::Values(
        StartCase{"password_verified", [](const ThrowawayUser& u) { return asUser(u.name(), stored(kClearPassword)); },
                  nullptr, true, true},
        StartCase{"wrong_password", [](const ThrowawayUser& u) { return asUser(u.name(), stored("not-the-one")); },
                  nullptr, false, false},
        StartCase{"unknown_user",
                  [](const ThrowawayUser& u) { return asUser(u.name() + "x", stored(kClearPassword)); }, nullptr,
                  false, false},
        StartCase{"password_not_in_the_stored_form",
                  [](const ThrowawayUser& u) { return asUser(u.name(), kClearPassword); }, nullptr, false, false},
        StartCase{"stored_form_damaged",
                  [](const ThrowawayUser& u) {
                      std::string s = stored(kClearPassword);
                      // Swaps the middle character for one that surely differs, with the length
                      // unchanged, so the damage cannot be noticed by size alone.
                      s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A';
                      return asUser(u.name(), s);
                  },
                  nullptr, false, false},
        StartCase{"password_missing",
                  [](const ThrowawayUser& u) {
                      return nlohmann::json{{"options", {{"0x3dc4af91", 1}, {"0x4322b07d", u.name()}}}};
                  },
                  nullptr, false, false},
        StartCase{"restore_as_user_off",
                  [](const ThrowawayUser& u) {
                      nlohmann::json t = asUser(u.name(), stored(kClearPassword));
                      // All else equals password_verified, so the switch alone decides that the
                      // job starts without impersonating.
                      t["options"]["0x3dc4af91"] = 0;
                      return t;
                  },
                  nullptr, true, false},
        StartCase{"enforced_id_with_suffix",
                  [](const ThrowawayUser& u) { return enforcedOwner(std::to_string(u.uid()) + ":x"); }, "1", true,
                  true},
        StartCase{"enforced_id_not_a_number", [](const ThrowawayUser&) { return enforcedOwner("abc"); }, "1", false,
                  false},
        StartCase{"enforced_id_negative", [](const ThrowawayUser&) { return enforcedOwner("-5"); }, "1", false,
                  false},
        StartCase{"enforced_id_trailing_text",
                  [](const ThrowawayUser& u) { return enforcedOwner(std::to_string(u.uid()) + "x"); }, "1", false,
                  false},
        StartCase{"enforced_id_out_of_range", [](const ThrowawayUser&) { return enforcedOwner("99999999999"); }, "1",
                  false, false},
        StartCase{"enforced_id_of_nobody_known",
                  [](const ThrowawayUser&) { return enforcedOwner(std::to_string(unusedUid())); }, "1", false,
                  false},
        StartCase{"enforced_id_empty", [](const ThrowawayUser&) { return enforcedOwner(""); }, "1", false, false},
        StartCase{"enforced_id_unset", [](const ThrowawayUser&) { return nlohmann::json{{"options", nlohmann::json::object()}}; },
                  "1", false, false},
        StartCase{"enforcement_off",
                  [](const ThrowawayUser& u) { return enforcedOwner(std::to_string(u.uid())); }, "0", true, false},
        StartCase{"enforcement_not_set",
                  [](const ThrowawayUser& u) { return enforcedOwner(std::to_string(u.uid())); }, nullptr, true,
                  false}),
    [](const auto& info) { return info.param.label; });

// The stored form is authenticated: any change to it, and any other key,
// makes it unreadable rather than a different password.
TEST(StoredPassword, RoundTripsAndRefusesWhatItDidNotMake)
{
    TestEnvironment env;
    const std::string s = stored("secret value");
    char out[ZBPassword::kMaxClearLength + 1];
    size_t length = sizeof out;
    // length goes in as the size of the buffer and comes back as the length of the text, so it is
    // set again before each further call.
    ASSERT_EQ(ZBPassword::decrypt(s.c_str(), out, &length), 0);
    EXPECT_EQ(std::string(out, length), "secret value");

    // Too small a buffer for the text and its terminator.
    length = 12;
    // "secret value" has 12 characters and needs 13 bytes with its terminator, so 12 is the
    // largest size that must still be refused.
    EXPECT_EQ(ZBPassword::decrypt(s.c_str(), out, &length), -1);
    // The text from the earlier success must be gone from the buffer after a refused call.
    EXPECT_STREQ(out, "");

    // The key open to others is refused.
    ASSERT_EQ(::chmod(ZBPassword::keyPath().c_str(), 0644), 0);
    length = sizeof out;
    EXPECT_EQ(ZBPassword::decrypt(s.c_str(), out, &length), -1);
    ASSERT_EQ(::chmod(ZBPassword::keyPath().c_str(), 0600), 0);

    // Another key: the old stored form no longer opens.
    ASSERT_EQ(::unlink(ZBPassword::keyPath().c_str()), 0);
    // With the key file removed, encrypting makes a new key. The same clear text is stored again
    // under it, so only the key can explain why the old form fails and the new one opens.
    const std::string other = stored("secret value");
    length = sizeof out;
    EXPECT_EQ(ZBPassword::decrypt(s.c_str(), out, &length), -1);
    length = sizeof out;
    EXPECT_EQ(ZBPassword::decrypt(other.c_str(), out, &length), 0);

    // One character above the limit. Too long and empty passwords are both refused when
    // encrypting, before a stored form exists.
    std::string tooLong(ZBPassword::kMaxClearLength + 1, 'x'), ignored, error;
    EXPECT_FALSE(ZBPassword::encrypt(tooLong, ignored, error));
    EXPECT_FALSE(ZBPassword::encrypt("", ignored, error));
}

// A name without a backslash gets "." as its domain, and with several backslashes only the last
// one divides, so the domain may itself contain one.
TEST(UserNames, SplitAtTheLastBackslash)
{
    struct Case {
        const char* full;
        const char* domain;
        const char* user;
    } cases[] = {{"CORP\\alice", "CORP", "alice"}, {"alice", ".", "alice"}, {"a\\b\\carol", "a\\b", "carol"}};
    for (const Case& c : cases) {
        char full[64], domain[64], user[64];
        std::snprintf(full, sizeof full, "%s", c.full);
        FqnRestore::parseUserName(full, domain, user);
        EXPECT_STREQ(domain, c.domain) << c.full;
        EXPECT_STREQ(user, c.user) << c.full;
    }
}

// The result is the old mode with the bits or-ed in: 0640 with 0444 gives 0644, and 0755 with 0111
// stays as it was.
TEST(PermissionForOthers, AddsOnlyMissingBits)
{
    fsrtest::TempDir dir;
    struct Case {
        mode_t before;
        mode_t bits;
        mode_t after;
    } cases[] = {{0640, 0444, 0644}, {0755, 0111, 0755}, {0700, 0011, 0711}};
    for (const Case& c : cases) {
        const std::string path = dir.sub("f");
        ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
        // The mode given to open is cut down by the umask while that of chmod is not, so the
        // starting mode is set here.
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        FqnRestore::SetPermissionForOthers(path, c.bits);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
        ::unlink(path.c_str());
    }
}

}  // namespace
