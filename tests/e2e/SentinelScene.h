#pragma once
// A whole job over a crafted stream, with a sentinel tree beside its
// destination that must come out untouched and ordinary items around the
// hostile ones that must be restored. Items are named below the source path
// P; with the default strip level they land directly in the destination.
#include "e2e/E2EHarness.h"

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fsrtest {

constexpr time_t kSentinelTime = 1500000000;
// Statuses of the results lines.
constexpr int kResultFailed = 3;
constexpr int kResultSucceeded = 5;

// What one entry beside the destination looks like.
struct Seen {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime{};
    struct timespec ctime{};
    std::string content; // a file's bytes or a link's target
    std::string acl;     // access and default ACL text

    std::string describe() const;
    // Link counts and change times count only when asked: a name of the
    // destination linked to a sentinel file is one of its links, and a job
    // that rightly replaces that name lowers the count.
    bool same(const Seen& o, bool withLinkCounts) const;
};
using Snapshot = std::map<std::string, Seen>;

void snapshotInto(const std::string& root, const std::string& rel, const std::set<std::string>& skip, Snapshot& out);
std::vector<std::string> snapshotDiff(const Snapshot& before, const Snapshot& after, bool withLinkCounts = true);
// Every entry below dir, relative and sorted, without following links.
std::set<std::string> treeOf(const std::string& dir);
void setTimes(const std::string& path, time_t when);
// Status of the last results line of job jobId whose name is `name`; -1 when
// none. All the job's results lines, one per line.
int ResultStatusOf(const E2EJob& job, long long jobId, const std::string& name);
std::string ResultsText(const E2EJob& job, long long jobId);

class SentinelScene {
public:
    SentinelScene();

    std::string in(const std::string& name) const { return P + "/" + name; }
    std::string out(const std::string& name) const { return dest + "/" + name; }

    // The job: every item of archive 1, the source path stripped off.
    nlohmann::json doc(int extraStrip = 0);
    // The job with "/" as its only source path: names are joined below the
    // destination as they are.
    nlohmann::json rootSourceDoc();

    void good(StreamBuilder& s, const std::string& name);
    // Ordinary items before and after the hostile ones.
    void expectGood(const std::string& name, const std::string& at = "");

    // Runs the job after recording what lies beside the destination; the
    // descriptors of the process must be what they were.
    fsrpeer::Outcome run(const StreamBuilder& s, const nlohmann::json& d);
    fsrpeer::Outcome runStored(const nlohmann::json& d);

    Snapshot outside() const;
    void expectOutsideUnchanged() const;

    // Status of the results line of the item named `name` (its destination
    // path, or its name in the stream when it never got one); -1 when none.
    int statusOf(const std::string& name) const;
    std::string results() const;

    E2EJob job;
    std::string P;
    std::string dest;
    std::string sentinel;
    Snapshot before;
    long long jobId = 0;
    // Entries of the job's directory that the job may change.
    std::set<std::string> unwatched{"dest", "store"};
    bool watchLinkCounts = true;
};

} // namespace fsrtest
