/*
 * Reads the latest commit of a Lucene index and makes a restored commit the current one.
 * FsrReadLuceneCommit only opens the index for reading, while FsrApplyLuceneCommit holds the
 * index's write lock from its checks to its final commit. Lucene++ reports trouble by exceptions;
 * both functions catch LuceneException and turn it into a CYbError.
 */
#include "platform/apps/searchindex/LuceneCore.h"

#include <LuceneHeaders.h>
#include <IndexCommit.h>
#include <Lock.h>
#include <SegmentInfos.h>

#include <cerrno>

namespace {

using namespace Lucene;

std::string utf8(const String& s) { return StringUtils::toUTF8(s); }
String wide(const std::string& s) { return StringUtils::toUnicode(s); }

CYbError luceneError(const FXCodeLocation& where, const std::string& dir, const LuceneException& e)
{
    return FXErrorUtil::ErrorWin32(where, 0x570, "the index in [%s] cannot be used: %s", dir.c_str(),
                                   utf8(e.getError()).c_str());
}

// Lucene++ maps can be null pointers, as with a commit that carries no user data; that gives an
// empty map.
std::map<std::string, std::string> toMap(MapStringString data)
{
    std::map<std::string, std::string> out;
    if (!data)
        return out;
    for (MapStringString::iterator it = data.begin(); it != data.end(); ++it)
        out[utf8(it->first)] = utf8(it->second);
    return out;
}

// The write lock for as long as it lives; a writer that holds the index
// keeps us out.
class HeldLock {
public:
    explicit HeldLock(const DirectoryPtr& dir) : m_lock(dir->makeLock(IndexWriter::WRITE_LOCK_NAME)) {}
    // Releases only a lock this object obtained, so another writer's lock is left alone. The
    // exception is swallowed because one that leaves a destructor ends the process.
    ~HeldLock()
    {
        if (!m_held)
            return;
        try {
            m_lock->release();
        } catch (const LuceneException&) {
        }
    }
    // Makes a single attempt without waiting, so a busy index is reported at once.
    bool obtain()
    {
        m_held = m_lock->obtain();
        return m_held;
    }

private:
    LockPtr m_lock;
    bool m_held = false;
};

}  // namespace

// `commit` is emptied first but filled step by step, so it may be partly filled when an error is
// returned.
CYbError FsrReadLuceneCommit(const std::string& dir, SolrCoreCommit& commit)
{
    commit = SolrCoreCommit();
    try {
        // The second argument opens the reader read-only, so no write lock is needed and a running
        // writer is not disturbed.
        IndexReaderPtr reader = IndexReader::open(FSDirectory::open(wide(dir)), true);
        IndexCommitPtr at = reader->getIndexCommit();
        commit.segmentsFile = utf8(at->getSegmentsFileName());
        commit.documents = static_cast<uint64_t>(reader->numDocs());
        commit.userData = toMap(reader->getCommitUserData());
        HashSet<String> files = at->getFileNames();
        for (HashSet<String>::iterator it = files.begin(); it != files.end(); ++it)
            commit.files.push_back(utf8(*it));
        reader->close();
    } catch (const LuceneException& e) {
        return luceneError(FXLOC, dir, e);
    }
    return CYbError::Success();
}

// Nothing is written until the named commit has been found and its live document count matches the
// metadata. `dir` is the directory opened, while `named` serves only as the directory shown in
// Lucene errors.
CYbError FsrApplyLuceneCommit(const std::string& dir, const std::string& named, const FsrCoreMetadata& meta)
{
    try {
        DirectoryPtr directory = FSDirectory::open(wide(dir));
        // Held until the function returns, early error returns included, so no other writer can
        // add a commit between the checks and the write.
        HeldLock lock(directory);
        if (!lock.obtain())
            return FXErrorUtil::ErrorWin32(FXLOC, 0x20, "the index of core [%s] is locked by a writer",
                                           meta.core.c_str());
        IndexCommitPtr restored;
        Collection<IndexCommitPtr> commits = IndexReader::listCommits(directory);
        for (Collection<IndexCommitPtr>::iterator it = commits.begin(); it != commits.end(); ++it)
            if (utf8((*it)->getSegmentsFileName()) == meta.commit)
                restored = *it;
        if (!restored)
            return FXErrorUtil::ErrorWin32(FXLOC, 0x2, "the restored core [%s] has no commit [%s]", meta.core.c_str(),
                                           meta.commit.c_str());
        // Opens the named commit itself, which need not be the newest in the directory, so the
        // count belongs to that commit.
        IndexReaderPtr reader = IndexReader::open(restored, true);
        const uint64_t documents = static_cast<uint64_t>(reader->numDocs());
        reader->close();
        if (documents != meta.documents)
            return FXErrorUtil::ErrorWin32(FXLOC, 0xd,
                                           "the restored core [%s] holds %llu documents at commit [%s], its "
                                           "metadata %llu",
                                           meta.core.c_str(), static_cast<unsigned long long>(documents),
                                           meta.commit.c_str(), static_cast<unsigned long long>(meta.documents));

        SegmentInfosPtr latest = newLucene<SegmentInfos>();
        latest->read(directory);
        SegmentInfosPtr infos = newLucene<SegmentInfos>();
        infos->read(directory, wide(meta.commit));
        // Takes the segments from the restored commit but the generation from the newest one, so
        // the commit below writes a new file after both. With "segments_2" restored and
        // "segments_5" newest, it writes "segments_6". Without this step the next name would be
        // counted from the restored commit and could clash with a file already there.
        infos->updateGeneration(latest);
        MapStringString userData = MapStringString::newInstance();
        for (const auto& [key, value] : meta.userData)
            userData.put(wide(key), wide(value));
        // Replaces the user data read with the commit as a whole; keys that are not in the
        // metadata are dropped.
        infos->setUserData(userData);
        infos->commit(directory);
    } catch (const LuceneException& e) {
        return luceneError(FXLOC, named, e);
    }
    return CYbError::Success();
}
