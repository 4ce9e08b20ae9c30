/*
 * Lists the archive files of a backup job from the store's catalogue, and hands out the chunks of
 * an archive file from a JSON list kept beside the archives. writeChunkList replaces such a list
 * as a whole; getChunk and getNextChunk load it through loadChunks on each call and pick one
 * entry. No position is kept between calls: a caller walks the list by passing back the id of the
 * chunk it got last. The order of the array in the file is therefore the order of the walk.
 */
#include "platform/store/ArchiveManagerDS.h"

#include "common/FdText.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/StoreFiles.h"
#include "platform/records/LogWriter.h"
#include "platform/records/OwnJson.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

namespace {

// A chunk list is a few records per volume: a bound far above any real one.
constexpr size_t kMaxChunkListBytes = 16 * 1024 * 1024;

// Returns true only when the whole file was read; on false, text may hold part of it. Flags and
// checks refuse a symbolic link at the final name, do not wait on a FIFO, and turn away anything
// but a regular file within the size limit.
bool readSmallFile(const std::string& path, std::string& text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxChunkListBytes;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < text.size()) {
            ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 before the expected size means the file shrank after fstat; that counts
            // as failure, so a cut list is never parsed.
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

std::string ArchiveManagerDS::store() const
{
    return m_storeDir.empty() ? ArchiveStore::defaultDirectory() : m_storeDir;
}

// Reader and writer both build the name here, so they cannot drift apart: store "/s" and id 42
// give "/s/afiles/42.chunks".
std::string ArchiveManagerDS::chunkListPath(const std::string& storeDir, uint64_t archiveFileId)
{
    return storeDir + "/afiles/" + std::to_string(archiveFileId) + ".chunks";
}

// Reads the entire catalogue and keeps the entries where both the name and the backup job match.
// No match is not an error: the result is 0 with an empty list.
int ArchiveManagerDS::listAfileInfo(const ListAfileInfoArgs_t* args, ListAfileInfoRet_t* ret)
{
    if (args == nullptr || ret == nullptr)
        return EINVAL;
    ret->afiles.clear();
    std::vector<ArchiveCatalogEntry> entries;
    CYbError err = ArchiveStore(store()).readCatalog(entries);
    if (err.IsError()) {
        FSR_LOG(-1, "Archive files of job %llu: %s", static_cast<unsigned long long>(args->jobId),
                err.AsString(eErrorOutputOneLine).c_str());
        // A failed read must not return 0, which would look like a job without archive files, so a
        // value that is not positive becomes EIO.
        return err.GetValue() > 0 ? err.GetValue() : EIO;
    }
    for (const ArchiveCatalogEntry& e : entries) {
        if (e.name != args->afileName || e.backupJobId != args->jobId)
            continue;
        ListAfileInfoEntry_t out;
        out.id = e.id;
        out.archiveGroupId = e.archiveGroupId;
        out.copyId = e.copyId;
        out.name = e.name;
        out.objectName = e.objectName;
        out.values[0] = e.appType;
        out.values[1] = e.backupJobId;
        out.values[6] = e.valid;
        ret->afiles.push_back(std::move(out));
    }
    return 0;
}

// All or nothing: one bad entry empties the result and returns false, so a caller never walks half
// a list. A file that cannot be read returns false without a log line, while damaged contents are
// logged.
bool ArchiveManagerDS::loadChunks(uint64_t archiveFileId, std::vector<GetChunkRetDS_t>& chunks) const
{
    chunks.clear();
    const std::string path = chunkListPath(store(), archiveFileId);
    std::string text;
    if (!readSmallFile(path, text))
        return false;
    nlohmann::json doc;
    std::string problem;
    if (!FsrParseOwnJson(text, doc, problem)) {
        FSR_LOG(-1, "Chunk list [%s] %s", path.c_str(), problem.c_str());
        return false;
    }
    if (!doc.is_object() || !doc.contains("chunks") || !doc["chunks"].is_array()) {
        FSR_LOG(-1, "Chunk list [%s] is not valid", path.c_str());
        return false;
    }
    try {
        const nlohmann::json& list = doc["chunks"];
        for (size_t i = 0; i < list.size(); ++i) {
            const nlohmann::json& c = list[i];
            // Prefix that makes messages point at the entry: the third one lacking its volume is
            // reported as "chunks[2].volumeId".
            const std::string where = "chunks[" + std::to_string(i) + "].";
            GetChunkRetDS_t r;
            // The required numbers must be there; every number must fit its field.
            for (const char* key : {"chunkId", "volumeId", "fileMarker", "offsets"})
                if (!c.contains(key))
                    problem = "field \"" + where + key + "\" is missing";
            // A missing key found above stops the chain before any number is taken. If several are
            // missing, the loop has kept the last one, so lacking both volumeId and offsets names
            // offsets.
            if (!problem.empty() || !FsrTakeJsonInteger(c, "chunkId", r.chunkId, problem, where) ||
                !FsrTakeJsonInteger(c, "volumeId", r.media.volumeId, problem, where) ||
                !FsrTakeJsonInteger(c, "mediaId", r.media.mediaId, problem, where) ||
                !FsrTakeJsonInteger(c, "fileMarker", r.fileMarkerNo, problem, where) ||
                !FsrTakeJsonInteger(c, "size", r.size, problem, where) ||
                !FsrTakeJsonInteger(c, "offsets", r.offsets, problem, where) ||
                !FsrTakeJsonInteger(c, "libraryId", r.library.id, problem, where)) {
                FSR_LOG(-1, "Chunk list [%s]: %s", path.c_str(), problem.c_str());
                chunks.clear();
                return false;
            }
            r.volume = static_cast<uint64_t>(r.media.volumeId);
            // The barcode is required too, but by exception: at() throws when it is absent and
            // get() when it is not a string, and the handler below rejects the list. The optional
            // libraryName and last throw only for a wrong type.
            r.media.barcode = c.at("barcode").get<std::string>();
            r.library.name = c.value("libraryName", std::string());
            // The file stores no such record apart from its last flag; the rest is rebuilt from
            // the archive file id and the chunk's own id and size.
            MMChunkArchFileMsg_t a;
            a.archiveFile = archiveFileId;
            a.chunk = r.chunkId;
            a.physicalSize = r.size;
            a.last = c.value("last", false) ? 1 : 0;
            r.afiles.push_back(a);
            chunks.push_back(std::move(r));
        }
    } catch (const nlohmann::json::exception& e) {
        FSR_LOG(-1, "Chunk list [%s] is not valid: %s", path.c_str(), e.what());
        chunks.clear();
        return false;
    }
    return true;
}

// Starts a walk with the first chunk of the first archive file given; further ids in the request
// are not looked at. An unreadable, damaged or empty list gives the same code as bad arguments.
int ArchiveManagerDS::getChunk(const GetChunkArgsDS_t* args, GetChunkRetDS_t* ret)
{
    if (args == nullptr || ret == nullptr || args->afiles.empty())
        return ARMGR_NO_SUCH_CHUNK;
    std::vector<GetChunkRetDS_t> chunks;
    if (!loadChunks(args->afiles.front(), chunks) || chunks.empty())
        return ARMGR_NO_SUCH_CHUNK;
    *ret = chunks.front();
    return 0;
}

// Finds the chunk the caller had last and returns its successor. With ids 5, 6, 9, asking after 5
// gives 6, after 9 ARMGR_NO_FURTHER_CHUNK, and after 7 ARMGR_NO_SUCH_CHUNK. The first match
// decides, so ids must be distinct within a list.
int ArchiveManagerDS::getNextChunk(const GetNextChunkArgsDS_t* args, GetChunkRetDS_t* ret)
{
    if (args == nullptr || ret == nullptr || args->afiles.empty())
        return ARMGR_NO_SUCH_CHUNK;
    std::vector<GetChunkRetDS_t> chunks;
    if (!loadChunks(args->afiles.front(), chunks))
        return ARMGR_NO_SUCH_CHUNK;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].chunkId != args->chunkId)
            continue;
        // The normal end of a walk, kept apart from an unknown id so that a caller can tell
        // completion from failure.
        if (i + 1 == chunks.size())
            return ARMGR_NO_FURTHER_CHUNK;
        *ret = chunks[i + 1];
        return 0;
    }
    return ARMGR_NO_SUCH_CHUNK;
}

// Writes to a temporary file in the same directory and renames it, so a reader finds either the
// previous list or the complete new one. On failure the temporary file is removed and error is
// set; on success error is left untouched.
bool ArchiveManagerDS::writeChunkList(const std::string& storeDir, uint64_t archiveFileId,
                                      const std::vector<GetChunkRetDS_t>& chunks, std::string& error)
{
    nlohmann::json doc;
    doc["chunks"] = nlohmann::json::array();
    // These keys must match those loadChunks reads. The last flag comes from the first archive
    // file record only, and a chunk without such records is stored as not last.
    for (const GetChunkRetDS_t& c : chunks)
        doc["chunks"].push_back({{"chunkId", c.chunkId},
                                 {"volumeId", c.media.volumeId},
                                 {"barcode", c.media.barcode},
                                 {"mediaId", c.media.mediaId},
                                 {"fileMarker", c.fileMarkerNo},
                                 {"size", c.size},
                                 {"offsets", c.offsets},
                                 {"last", !c.afiles.empty() && c.afiles.front().last != 0},
                                 {"libraryId", c.library.id},
                                 {"libraryName", c.library.name}});
    const std::string path = chunkListPath(storeDir, archiveFileId);
    const std::string text = doc.dump(1);
    std::string tmp;
    int fd = FsrCreateTemporaryBeside(path, 0640, tmp);
    if (fd < 0) {
        error = "cannot create a file beside [" + path + "]";
        return false;
    }
    // Synced before the rename, so that the final name does not come to stand for data still
    // waiting to be written.
    bool ok = FsrWriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        error = "cannot write [" + path + "]";
        return false;
    }
    return true;
}
