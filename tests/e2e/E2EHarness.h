#pragma once
// Whole jobs: a tree backed up with the archive writer, restored by a real
// session driven by the controlling peer over the real transport, and the
// result compared with the source.
#include "harness/FileProbes.h"
#include "harness/SessionHarness.h"
#include "harness/StreamBuilder.h"
#include "tools/peer/ControllingPeer.h"
#include "tools/peer/JobFile.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fsrtest {

// One job: its own settings, store and destination.
class E2EJob {
public:
    E2EJob();
    ~E2EJob();
    E2EJob(const E2EJob&) = delete;
    E2EJob& operator=(const E2EJob&) = delete;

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

    // How long the controlling peer waits for each answer of the session
    // (120 s unless set; an archive's close waits for all its data).
    void setAnswerTimeout(std::chrono::seconds timeout) { m_answerTimeout = timeout; }

    // Runs a job document end to end; a stop is requested when stopWhen says so.
    fsrpeer::Outcome run(const nlohmann::json& doc,
                         const std::function<bool(const fsrpeer::Progress&)>& stopWhen = nullptr);

    // Stores archive-file bytes as archive `id` of store(): <store>/afiles/<id>.pl
    // as given, an index line for every file header that can be read from the
    // bytes (up to the first damaged buffer), and the catalogue entry. For
    // crafted and damaged streams; fails the test when the store cannot be written.
    void storeArchive(uint64_t id, const std::vector<unsigned char>& bytes);
    void storeStream(uint64_t id, const StreamBuilder& stream) { storeArchive(id, stream.serialize()); }

    // What the session of the last run said about a failed job ("" when none).
    const std::string& lastFailureReason() const { return m_failureReason; }
    // The item lines of a job's results file (restore.out), each "<name> <status>".
    std::vector<std::string> resultLines(long long jobId) const;

private:
    TestEnvironment m_env;
    TempDir m_work;
    long long m_nextJob = 500;
    std::chrono::seconds m_answerTimeout{120};
    std::string m_failureReason;
    // Sparse writing is switched class-wide by the jobs' regular files and
    // kept from one job to the next: each test leaves it as it found it.
    int m_createHoles;
    int m_minHoleSize;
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
// Descriptors the process has open now.
size_t OpenDescriptorCount();
// Allocated bytes and the data ranges of a file.
uint64_t AllocatedBytes(const std::string& path);

}  // namespace fsrtest
