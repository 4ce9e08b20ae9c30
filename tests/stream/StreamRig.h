#pragma once
// A session set up for the stream handlers without the control messages: its
// job records, statistics, results store and controlling peer are made here,
// and the buffers of a StreamBuilder are handed to the handlers in the order
// and with the lengths the pipeline reader uses.
#include "factory/FsRestoreObjectsFactory.h"
#include "harness/ScriptedPeer.h"
#include "harness/SessionHarness.h"
#include "harness/StreamBuilder.h"
#include "objects/FsRestoreObject.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class FqnRestore;
class FsRestoreStatistics;
class ProxyRestore;

// Reaches the session's stream members for tests.
class FsrStreamTestAccess {
public:
    static void setJob(FqnRestore& s, uint64_t appType, uint64_t options, const char* destDir, long long jobId);
    static void setFactory(FqnRestore& s, FsRestoreObjectsFactory* factory);
    static void setFirNetwork(FqnRestore& s, CZbNetwork* network);
    static void setResults(FqnRestore& s, const std::string& jobResultsDir);
    static void setJobClientReady(FqnRestore& s, bool ready);
    static void setLastBufferLength(FqnRestore& s, int length);
    static void setMinHoleSize(FqnRestore& s, int size);
    static void setFailOnSeekFailure(FqnRestore& s, int on);
    static void setSourcePath(FqnRestore& s, const char* path);
    static void releaseSourcePath(FqnRestore& s);
    static void setAccountCurrentFile(FqnRestore& s, bool on);
    static bool accountCurrentFile(FqnRestore& s);
    static FsRestoreObject* currentObject(FqnRestore& s);
    static bool openDelayed(FqnRestore& s);
    static bool removeFileOnError(FqnRestore& s);
    static bool aclFailureMark(FqnRestore& s);
    static bool stubFailureMark(FqnRestore& s);
    static int pendingErrorReports(FqnRestore& s);
    static int64_t errorReportDeadline(FqnRestore& s);
    static uint64_t currentFileBytes(FqnRestore& s);
    static uint64_t currentFileCompressedBytes(FqnRestore& s);
    static bool extentsByIndex(FqnRestore& s);
    static int32_t savedItemVersion(FqnRestore& s);
    static bool rewrite(FqnRestore& s, KJFileHeader* header, unsigned long& skipCode);
    static FsRestoreStatistics* stats(FqnRestore& s);
    // A job whose destination is a proxy client reached over `channel`
    // (the session owns it); the restore end takes the client's last reports.
    static void setProxyClient(FqnRestore& s, ProxyRestore* channel);
    static void collectProxyResults(FqnRestore& s);
};

namespace fsrtest {

// What a recording object does.
struct ObjectScript {
    int openResult = 1;
    unsigned long openErr = 0;     // error code the open leaves (0: none)
    unsigned long writeErr = 0;    // error code every write leaves
    unsigned long closeErr = 0;
    std::string path;              // translated path; "" gives "/dest" + the item name
    std::string itemType = " DATA";
    std::string dependant;         // dependent path reported after the close
    bool madeItsFile = true;       // the file at path is the object's own (removed when the item cannot end)
};

// Calls made on recording objects, in order: "create:<name>,v<version>",
// "open", "write:<n>", "hole:<n>", "acl:<n>", "close", "delete".
struct CallLog {
    std::vector<std::string> calls;
    std::map<std::string, std::string> dataByPath;  // bytes written per object
};

class RecordingObject : public FsRestoreObject {
public:
    RecordingObject(FsRestoreObjectsFactory* factory, CallLog* log, ObjectScript script, std::string path);
    ~RecordingObject() override;
    int openObject() override;
    int writeData(void* data, int length) override;
    int makeHole(int length) override;
    int writeOptHeader(void* data, int length) override;
    int closeObject() override;
    const std::string& getTranslatedPathname() override { return m_path; }
    char* getDependantPath() override { return m_script.dependant.empty() ? nullptr : m_script.dependant.data(); }
    std::string GetRestoredItemType() override { return m_script.itemType; }
    bool removeHalfWrittenFile() override;

private:
    FsRestoreObjectsFactory* m_factory;
    CallLog* m_log;
    ObjectScript m_script;
    std::string m_path;
};

// What the recording factory makes of an item, by name (default: an object).
struct ItemPlan {
    enum Kind { Object, Null, Throw } kind = Object;
    unsigned long code = 0;  // Null: code left in the factory; Throw: the exception's code
    ObjectScript script;
};

class RecordingFactory : public FsRestoreObjectsFactory {
public:
    RecordingFactory(CallLog* log, uint64_t options);
    FsRestoreObject* createRestoreObject(KJFileHeader* header, unsigned long version) override;
    int isReboot() const override { return 0; }
    void plan(const std::string& name, ItemPlan p) { m_plans[name] = std::move(p); }
    void setValidateOnly(bool on) { _validateOnly = on; }
    void setRestoreDataNotStub(bool on) { _restoreDataNotStub = on; }

private:
    CallLog* m_log;
    std::map<std::string, ItemPlan> m_plans;
};

// One results line of restore.out.
struct ResultLine {
    std::string text;
    int status = -1;
    bool operator==(const ResultLine& o) const { return text == o.text && status == o.status; }
};

std::ostream& operator<<(std::ostream& os, const ResultLine& l);

// The text of a line that is not a success: path, stream, blank and the
// reason bracket with the text of reasonCode.
std::string BracketLine(const std::string& path, const std::string& stream, uint32_t reasonCode);

class StreamRig {
public:
    // appType and the set-parameters option word; the session gets a
    // recording factory unless the test sets another one.
    StreamRig(uint64_t appType = 29, uint64_t options = FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE,
              const std::string& destDir = "/dest");
    ~StreamRig();
    StreamRig(const StreamRig&) = delete;
    StreamRig& operator=(const StreamRig&) = delete;

    FqnRestore& session() { return *m_session; }
    ScriptedPeer& peer() { return *m_peer; }
    TestEnvironment& env() { return m_env; }
    CallLog& log() { return m_log; }
    RecordingFactory* factory() { return m_recording; }
    // Replaces the recording factory (the session owns the new one).
    void setFactory(FsRestoreObjectsFactory* factory);

    // Hands the buffers to the handlers as the pipeline reader does.
    void feed(const StreamBuilder& stream);
    void feed(const PipelineBufferBytes& buffer);

    // restore.out as written so far (the store is flushed first).
    std::vector<ResultLine> results();
    std::string resultsFile() const { return m_resultsDir + "restore.out"; }
    const std::string& resultsDir() const { return m_resultsDir; }

    uint64_t succeeded();
    uint64_t failed();
    uint64_t skipped();

    KJFileHeader header;
    FSRPreHeader pre{};

private:
    TestEnvironment m_env;
    CallLog m_log;
    std::unique_ptr<CZbNetwork> m_sessionConn;
    std::unique_ptr<ScriptedPeer> m_peer;
    std::unique_ptr<FqnRestore> m_session;
    RecordingFactory* m_recording = nullptr;
    std::string m_resultsDir;
};

}  // namespace fsrtest
