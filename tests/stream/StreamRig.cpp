/*
 * Feeds a restore session one stream buffer at a time from a test and shows what the session did
 * with it. The access functions reach into the session's private fields to plant job data and read
 * back state, in place of the messages that would set them up. The recording factory and its
 * objects write each create, open, write and close into one shared call log and answer as their
 * script says. StreamRig ties these together: it builds the session over a socket pair, routes
 * buffers to the matching handlers, and reads outcomes from the results file and the statistics.
 */
#include "stream/StreamRig.h"

#include "common/YbError.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/records/EvEvent.h"
#include "platform/records/JobClient.h"
#include "platform/records/StoreResults.h"
#include "session/FqnRestore.h"
#include "session/FsRestoreStatistics.h"
#include "stream/FileResult.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>

// ---- access ----

void FsrStreamTestAccess::setJob(FqnRestore& s, uint64_t appType, uint64_t options, const char* destDir,
                                 long long jobId)
{
    // Comes before setResults, which reads the number and job id stored here. The file count of 10
    // matches the total given to the statistics, so one finished item is 10 percent.
    s.m_initData = new FSRInitData();
    s.m_initData->fenwoldNumber = 2;
    s.m_initData->appType = appType;
    s.m_initData->jobId = jobId;
    s.m_initData->numFiles = 10;
    s.m_initData->subClient = strdup("default");
    s.m_setParams = new FSRSetParams();
    s.m_setParams->destPath = strdup(destDir);
    s.m_setParams->options = options;
    s.m_event = new EvEvent();
    s.m_event->setJobId(jobId);
    s.m_jobClient = new ZBRstJobClient();
    s.m_jobCtrlClient = new ZBJobCtrlClient(0);
    s.m_stats = new FsRestoreStatistics(10);
    s.m_curItem = new FSRRestoreItem();
    // The trailing parentheses zero the buffer, so the name starts as an empty string.
    s.m_curItem->name = new char[1024]();
}

void FsrStreamTestAccess::setFactory(FqnRestore& s, FsRestoreObjectsFactory* factory)
{
    // The session's former factory is destroyed here, so pointers to it must not be used
    // afterwards; deleting a null one does nothing.
    delete s.m_factory;
    s.m_factory = factory;
}

void FsrStreamTestAccess::setFirNetwork(FqnRestore& s, CZbNetwork* network) { s.m_firNetwork = network; }

void FsrStreamTestAccess::setResults(FqnRestore& s, const std::string&)
{
    // Uses the init data planted by setJob, so that has to run first.
    s.m_results = new StoreResults(static_cast<uint32_t>(s.m_initData->fenwoldNumber), s.m_initData->jobId, true,
                                   nullptr);
    s.m_results->openFile(RESULTS_FILE_RESTORE, true, false);
}

void FsrStreamTestAccess::setJobClientReady(FqnRestore& s, bool ready) { s.m_jobClientReady = ready ? 1 : 0; }
void FsrStreamTestAccess::setLastBufferLength(FqnRestore& s, int length) { s.m_lastBufferLength = length; }
void FsrStreamTestAccess::setMinHoleSize(FqnRestore& s, int size) { s.m_minHoleSize = size; }
void FsrStreamTestAccess::setFailOnSeekFailure(FqnRestore& s, int on) { s.m_failOnSeekFailure = on; }
void FsrStreamTestAccess::setProxyClient(FqnRestore& s, ProxyRestore* channel)
{
    s.m_proxyClientDestination = true;
    s.m_proxyMode = true;
    s.m_proxyRestore = channel;
}
void FsrStreamTestAccess::collectProxyResults(FqnRestore& s) { s.collectProxyResults(); }

void FsrStreamTestAccess::setSourcePath(FqnRestore& s, const char* path)
{
    // Zeroed memory leaves the other fields of the single entry at zero. Both this block and the
    // path come from the malloc family, so releaseSourcePath has to return them with free.
    s.m_srcPaths = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    s.m_srcPaths[0].path = strdup(path);
}

void FsrStreamTestAccess::releaseSourcePath(FqnRestore& s)
{
    // The path goes before the array that holds it. Clearing the pointer makes a second call
    // harmless, since free accepts null.
    if (s.m_srcPaths)
        std::free(s.m_srcPaths[0].path);
    std::free(s.m_srcPaths);
    s.m_srcPaths = nullptr;
}

void FsrStreamTestAccess::setAccountCurrentFile(FqnRestore& s, bool on) { s.m_accountCurrentFile = on; }
bool FsrStreamTestAccess::accountCurrentFile(FqnRestore& s) { return s.m_accountCurrentFile; }
FsRestoreObject* FsrStreamTestAccess::currentObject(FqnRestore& s) { return s.m_curObject; }
bool FsrStreamTestAccess::openDelayed(FqnRestore& s) { return s.m_openDelayed; }
bool FsrStreamTestAccess::removeFileOnError(FqnRestore& s) { return s.m_removeFileOnError; }
bool FsrStreamTestAccess::aclFailureMark(FqnRestore& s) { return s.m_failedItemSeen; }
bool FsrStreamTestAccess::stubFailureMark(FqnRestore& s) { return s.m_stubNotRestored; }
int FsrStreamTestAccess::pendingErrorReports(FqnRestore& s) { return s.m_pendingErrorReports; }
int64_t FsrStreamTestAccess::errorReportDeadline(FqnRestore& s) { return s.m_errorReportDeadline; }
uint64_t FsrStreamTestAccess::currentFileBytes(FqnRestore& s) { return s.m_currentFileBytes; }
uint64_t FsrStreamTestAccess::currentFileCompressedBytes(FqnRestore& s) { return s.m_currentFileCompressedBytes; }
bool FsrStreamTestAccess::extentsByIndex(FqnRestore& s) { return s.m_extentsByIndex; }
int32_t FsrStreamTestAccess::savedItemVersion(FqnRestore& s) { return s.m_savedItemVersion; }

bool FsrStreamTestAccess::rewrite(FqnRestore& s, KJFileHeader* header, unsigned long& skipCode)
{
    // Runs the header rewrite alone, with no buffer fed; the caller's own header and skip code are
    // passed through, so changes to them show in the test.
    return s.ApplyAppTypeHeaderRewrites(header, skipCode);
}

FsRestoreStatistics* FsrStreamTestAccess::stats(FqnRestore& s) { return s.m_stats; }

namespace fsrtest {

// ---- recording objects ----

RecordingObject::RecordingObject(FsRestoreObjectsFactory* factory, CallLog* log, ObjectScript script,
                                 std::string path)
    : m_factory(factory), m_log(log), m_script(std::move(script)), m_path(std::move(path))
{
}

// Logged so that a test can check when, and how often, an object was disposed of. The log has to
// outlive the objects.
RecordingObject::~RecordingObject() { m_log->calls.push_back("delete"); }

int RecordingObject::openObject()
{
    m_log->calls.push_back("open");
    // The error code and the result are scripted separately, so a test can pair a code with
    // whichever result it needs.
    if (m_script.openErr)
        m_factory->setErrCode(m_script.openErr);
    return m_script.openResult;
}

int RecordingObject::writeData(void* data, int length)
{
    m_log->calls.push_back("write:" + std::to_string(length));
    // Bytes are kept before the scripted failure is applied, so a write that fails still shows in
    // the log and in the data. Writes to one path are joined: "123" then "45" leaves "12345".
    m_log->dataByPath[m_path].append(static_cast<const char*>(data), static_cast<size_t>(length));
    if (m_script.writeErr) {
        m_factory->setErrCode(m_script.writeErr);
        return 0;
    }
    return 1;
}

int RecordingObject::makeHole(int length)
{
    // A hole leaves its length in the log but adds no zeros to the recorded data.
    m_log->calls.push_back("hole:" + std::to_string(length));
    return 1;
}

int RecordingObject::writeOptHeader(void*, int length)
{
    m_log->calls.push_back("acl:" + std::to_string(length));
    return 1;
}

bool RecordingObject::removeHalfWrittenFile()
{
    // openObject creates no file, so a test that sets madeItsFile has to put one at the path
    // itself. Without that flag nothing is unlinked, and a failed unlink also answers false.
    return m_script.madeItsFile && ::unlink(m_path.c_str()) == 0;
}

int RecordingObject::closeObject()
{
    m_log->calls.push_back("close");
    if (m_script.closeErr) {
        m_factory->setErrCode(m_script.closeErr);
        return 0;
    }
    return 1;
}

RecordingFactory::RecordingFactory(CallLog* log, uint64_t options)
    : FsRestoreObjectsFactory(nullptr, 0, "/dest", options), m_log(log)
{
}

FsRestoreObject* RecordingFactory::createRestoreObject(KJFileHeader* header, unsigned long version)
{
    const std::string name = header->h_filename;
    // Logged before the plan is looked up, so an item that is refused or throws still shows.
    // Version 2 of "/a" gives "create:/a,v2".
    m_log->calls.push_back("create:" + name + ",v" + std::to_string(version));
    ItemPlan p;
    auto it = m_plans.find(name);
    if (it != m_plans.end())
        p = it->second;
    switch (p.kind) {
    case ItemPlan::Null:
        // The code is stored before returning null, so the caller can find the reason on the
        // factory; the Throw case carries its code in the exception instead.
        setErrCode(p.code);
        return nullptr;
    case ItemPlan::Throw:
        throw ClExceptError(static_cast<int>(p.code));
    case ItemPlan::Object:
        break;
    }
    // Without a scripted path, "/a" becomes "/dest/a", under the same root the constructor gives
    // the base class.
    std::string path = p.script.path.empty() ? "/dest" + name : p.script.path;
    // The object is allocated for the caller, who has to delete it; the log then gains a "delete".
    return new RecordingObject(this, m_log, p.script, path);
}

std::ostream& operator<<(std::ostream& os, const ResultLine& l)
{
    // Lets GoogleTest print a mismatched line as readable text rather than raw bytes.
    return os << "{\"" << l.text << "\", " << l.status << "}";
}

std::string BracketLine(const std::string& path, const std::string& stream, uint32_t reasonCode)
{
    // Spacing is part of the expected text: two spaces before the bracket, two between the event
    // texts, and one after the closing bracket. results() cuts at the last space of a line, so
    // earlier trailing spaces stay in the compared text.
    return path + stream + " " + " [ " + FsrEventText(0x17000070) + "  " + FsrEventText(reasonCode) + "  ] ";
}

// ---- the rig ----

StreamRig::StreamRig(uint64_t appType, uint64_t options, const std::string& destDir)
{
    // Buffers reach the handlers here one by one, without the reading
    // loop that hands small files to the writer threads and records them.
    m_env.setting("FileSystemAgent", "nRestoreWriterThreads", "0");
    auto [conn, peer] = ScriptedPeer::overSocketPair();
    m_sessionConn = std::move(conn);
    m_peer = std::move(peer);
    m_session = std::make_unique<FqnRestore>();
    FsrStreamTestAccess::setJob(*m_session, appType, options, destDir.c_str(), 4711);
    // The session gets a plain pointer while the rig keeps ownership, so the connection must live
    // longer than the session.
    FsrStreamTestAccess::setFirNetwork(*m_session, m_sessionConn.get());
    FsrStreamTestAccess::setResults(*m_session, "");
    // The two numbers must equal the ones setJob stored, or results() would look in another job's
    // directory.
    m_resultsDir = StoreResults::JobDirectory(2, 4711);
    // Kept here for the tests to set plans on; setFactory deletes it when it is replaced.
    m_recording = new RecordingFactory(&m_log, options);
    FsrStreamTestAccess::setFactory(*m_session, m_recording);
    std::memset(header.h_filename, 0, sizeof header.h_filename);
}

StreamRig::~StreamRig()
{
    // The session goes first, as it still points at the connection and its objects may still write
    // to the log.
    m_session.reset();
    m_peer.reset();
    m_sessionConn.reset();
}

void StreamRig::setFactory(FsRestoreObjectsFactory* factory)
{
    // Null when the new factory is not a recording one, so the rig does not keep a pointer to the
    // recording factory about to be deleted.
    m_recording = dynamic_cast<RecordingFactory*>(factory);
    FsrStreamTestAccess::setFactory(*m_session, factory);
}

void StreamRig::feed(const StreamBuilder& stream)
{
    // Order matters, because header and pre are members that carry state from one buffer to the
    // next.
    for (const auto& b : stream.buffers())
        feed(b);
}

void StreamRig::feed(const PipelineBufferBytes& b)
{
    FqnRestore& s = *m_session;
    void* buffer = const_cast<unsigned char*>(b.bytes.data());
    const int len = static_cast<int>(b.payloadLength());
    // Set before the dispatch, since several handlers are not given the length as an argument.
    FsrStreamTestAccess::setLastBufferLength(s, len);
    switch (b.type) {
    case PL_DATA:
        s.OnBufferPlData(buffer, len);
        break;
    case PL_FS_HDR:
        s.OnBufferPlFsHdr(buffer, &header, &pre);
        break;
    case PL_FS_OPT_HDR:
        s.OnBufferPlFsOptHdr(buffer, len);
        break;
    case PL_FS_OPT_HDR2:
        s.OnBufferPlFsOptHdr2(buffer, len);
        break;
    case PL_FS_EOF:
        s.OnBufferPlFsEof(buffer, &header);
        // Cleared once the item has ended, here and for a bad file, so its pre-header values do
        // not reach the next item.
        std::memset(&pre, 0, sizeof pre);
        break;
    case PL_FS_BAD_FILE:
        s.OnBufferPlFsBadEof(buffer, &header);
        std::memset(&pre, 0, sizeof pre);
        break;
    case PL_FS_READ_ERR:
        s.OnBufferPlFsReadErr(buffer);
        break;
    case PL_FS_PREHDR:
        // Starts from zeros, then takes two steps: the buffer is read into pre, and pre is then
        // processed together with the header.
        std::memset(&pre, 0, sizeof pre);
        s.OnBufferPlFsPreHdr(buffer, &pre);
        s.ProcessPlFsPreHdr(&pre, &header);
        break;
    case PL_FS_HI_WATER_MARK:
        s.OnBufferPlFsHiWaterMark();
        break;
    case PL_FS_LO_WATER_MARK:
        s.OnBufferPlFsLoWaterMark();
        break;
    case PL_HOLE:
        s.OnBufferPlHole(buffer);
        break;
    default:
        break;
    }
}

std::vector<ResultLine> StreamRig::results()
{
    if (StoreResults* r = m_session->getResults()) {
        // Closing gets the lines written so far onto disk for reading; reopening with the same
        // arguments as setResults lets the session go on recording afterwards.
        r->closeFile();
        r->openFile(RESULTS_FILE_RESTORE, true, false);
    }
    std::vector<ResultLine> out;
    std::ifstream in(resultsFile());
    std::string line;
    while (std::getline(in, line)) {
        // The status follows the last space, because paths may contain spaces: "/a b 3" gives the
        // text "/a b" and status 3. A line with no space is passed over.
        size_t sp = line.find_last_of(' ');
        if (sp == std::string::npos)
            continue;
        ResultLine r;
        r.text = line.substr(0, sp);
        r.status = std::atoi(line.c_str() + sp + 1);
        out.push_back(r);
    }
    return out;
}

// These counts come from the session's statistics and not from the results file, so a test can
// compare the two.
uint64_t StreamRig::succeeded() { return m_session->getStats()->getNumFilesSucceeded(); }
uint64_t StreamRig::failed() { return m_session->getStats()->getNumFilesFailed(); }
uint64_t StreamRig::skipped() { return m_session->getStats()->getNumFilesSkipped(); }

}  // namespace fsrtest
