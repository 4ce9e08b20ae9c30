#pragma once
// Whole jobs: a tree backed up with the archive writer, restored by a real
// session driven by the controlling peer over the real transport, and the
// result compared with the source.
#include "harness/SessionHarness.h"
#include "tools/peer/ControllingPeer.h"
#include "tools/peer/JobFile.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fsrtest {

// One job: its own settings, store and destination.
class E2EJob {
public:
    E2EJob();

    const std::string& root() const { return m_work.path(); }
    std::string src() const { return m_work.sub("src"); }
    std::string dest() const { return m_work.sub("dest"); }
    std::string store() const { return m_work.sub("store"); }
    TestEnvironment& env() { return m_env; }

    // Backs the given paths up into archive `id`; fails the test on error.
    void backup(uint64_t id, const std::vector<std::string>& roots, bool groupHardLinks = false);

    // A job restoring archive ids out of place into dest() with the source
    // path's strip level, every item (select empty) or the given paths.
    nlohmann::json jobDoc(const std::vector<uint64_t>& archives, int stripLevel = 0,
                          const std::vector<std::string>& select = {});

    // Runs a job document end to end; a stop is requested when stopWhen says so.
    fsrpeer::Outcome run(const nlohmann::json& doc,
                         const std::function<bool(const fsrpeer::Progress&)>& stopWhen = nullptr);

private:
    TestEnvironment m_env;
    TempDir m_work;
    long long m_nextJob = 500;
};

// Differences between two trees, one line each; empty when they match.
struct CompareOptions {
    bool owners = true;
    bool times = true;
    bool acls = true;
};
std::vector<std::string> CompareTrees(const std::string& a, const std::string& b, const CompareOptions& opt = {});

bool IsRoot();
// True when the file system at path keeps POSIX ACLs.
bool SupportsAcls(const std::string& path);
std::string ReadAll(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// Allocated bytes and the data ranges of a file.
uint64_t AllocatedBytes(const std::string& path);
std::vector<std::pair<uint64_t, uint64_t>> DataRanges(const std::string& path);

}  // namespace fsrtest
