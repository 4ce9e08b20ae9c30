/*
 * Packs regular files into virtual-tape volumes and registers one store archive per stream. Each
 * file under the roots is read into memory, cut into one part per stream and laid out on that
 * stream's volumes, which stay in memory until all files are placed. Streams that used fewer tape
 * files for an item are padded, so one index text serves them all. Only then is each stream
 * committed to the tape library, followed by its chunk list, an empty archive file, the index and
 * the catalogue entry.
 */
#include "tools/fsarchive/VtlForm.h"

#include "common/FdText.h"
#include "platform/store/ArchiveManagerDS.h"
#include "platform/store/ArchiveFile.h"
#include "platform/store/ArchiveStore.h"
#include "platform/store/StoreFiles.h"
#include "platform/store/TapeLibrary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// Tape files are numbered from here within a stream; index offsets subtract it, so the first item
// has offset 0.
constexpr uint64_t kFirstSequence = 1;

struct Item {
    std::string path;
    uint32_t mode = 0;
    uint64_t mtime = 0;
    std::vector<uint8_t> data;
};

// O_NOFOLLOW and O_NONBLOCK matter because the path may have changed since collect() examined it:
// a link is refused and a pipe does not block the open. The fstat() then checks the type on the
// descriptor itself.
CYbError readFile(const std::string& path, Item& item)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open [%s]", path.c_str());
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "[%s] is not a regular file", path.c_str());
    }
    item.path = path;
    item.mode = st.st_mode;
    item.mtime = static_cast<uint64_t>(st.st_mtime);
    // The size is fixed here: bytes appended later are not read.
    item.data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < item.data.size()) {
        ssize_t n = ::read(fd, item.data.data() + done, item.data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that became shorter keeps only the bytes that were read, so no zero filling from the
    // resize above reaches the tape.
    item.data.resize(done);
    return CYbError::Success();
}

// Regular files below a root, in name order; links are not followed.
CYbError collect(const std::string& path, std::vector<Item>& out)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot examine [%s]", path.c_str());
    if (S_ISREG(st.st_mode)) {
        Item item;
        CYbError err = readFile(path, item);
        if (!err.IsError())
            out.push_back(std::move(item));
        return err;
    }
    // Links, devices, pipes and sockets are passed over without an error; a root holding nothing
    // else adds no item.
    if (!S_ISDIR(st.st_mode))
        return CYbError::Success();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read [%s]", path.c_str());
    // All names are gathered and the directory closed before descending, so depth does not pile up
    // open descriptors and the sort sees the whole directory.
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir))
        if (std::string(d->d_name) != "." && std::string(d->d_name) != "..")
            names.push_back(d->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        // The root directory is special only to avoid paths such as "//etc". The first failure
        // below ends the whole walk.
        CYbError err = collect(path == "/" ? "/" + n : path + "/" + n, out);
        if (err.IsError())
            return err;
    }
    return CYbError::Success();
}

// The volumes of one stream as they fill up.
class StreamTapes {
    // Archive 7, stream 2 gives "A7S2V"; with barcode() its first volume becomes "A7S2V001L6". The
    // stream number keeps the barcodes of one run's streams apart.
    static std::string prefixOf(uint64_t archiveId, uint32_t stream)
    {
        std::string p(1, 'A');
        p += std::to_string(archiveId);
        p += 'S';
        p += std::to_string(stream);
        p += 'V';
        return p;
    }

public:
    StreamTapes(uint64_t archiveId, uint32_t stream, uint64_t capacity)
        : m_prefix(prefixOf(archiveId, stream)), m_capacity(capacity)
    {
        // There is always a current volume, which lets put() use m_volumes.back() without a check.
        open();
    }
    // Writes the part as tape files from the current one on; the number of
    // tape files it took.
    uint64_t put(const std::string& name, uint32_t mode, const uint8_t* data, size_t size)
    {
        uint64_t files = 0;
        size_t done = 0;
        // The body runs at least once, so an empty part still takes one tape file and the item
        // gets a number in each stream. With a capacity of 100 and 70 used, a part of 250 bytes is
        // cut into 30, 100, 100 and 20: four tape files on four volumes.
        do {
            // A full volume is left only when something more has to be written, so filling one
            // exactly does not open another behind it.
            if (m_used >= m_capacity && !m_volumes.back().files.empty())
                open();
            size_t room = static_cast<size_t>(std::min<uint64_t>(m_capacity - std::min(m_used, m_capacity), size - done));
            TapeFile f;
            f.name = name;
            f.mode = mode;
            f.data.assign(data + done, data + done + room);
            done += room;
            m_used += room;
            ++files;
            // Must advance before open() below, which records m_next as the number of the new
            // volume's first tape file.
            ++m_next;
            if (done < size) {
                f.continued = true;
                // Names the volume that the open() below creates: both use m_volumes.size() + 1,
                // so no volume may be added in between.
                f.nextBarcode = barcode(m_volumes.size() + 1);
                m_volumes.back().files.push_back(std::move(f));
                open();
            } else {
                m_volumes.back().files.push_back(std::move(f));
            }
        } while (done < size);
        return files;
    }
    // Each empty put() takes exactly one tape file, so the stream's next number grows by the given
    // count. If the current volume is full, the first of them starts a new one.
    void pad(uint64_t files)
    {
        for (uint64_t i = 0; i < files; ++i)
            put("", 0, nullptr, 0);
    }
    // Number the next tape file will get; less kFirstSequence, it is the offset of the next item.
    uint64_t next() const { return m_next; }

    // Adds the volumes to the library and gives their chunk records.
    CYbError commit(const TapeLibrary& lib, uint64_t archiveId, std::vector<GetChunkRetDS_t>& chunks)
    {
        uint64_t chunkId = archiveId * 1000;
        for (size_t i = 0; i < m_volumes.size(); ++i) {
            Volume& v = m_volumes[i];
            if (v.files.empty())
                continue;
            int32_t id = 0;
            CYbError err = lib.addVolume(v.barcode, v.first, v.files, id);
            if (err.IsError())
                return err;
            GetChunkRetDS_t c;
            // Chunk ids derive from the archive id: archive 7 gets 7001, 7002 and so on.
            c.chunkId = ++chunkId;
            // A chunk is located by the stream-wide number of its first tape file and by how many
            // follow on the volume, padding included.
            c.fileMarkerNo = v.first;
            c.offsets = v.files.size();
            c.media.barcode = v.barcode;
            c.media.volumeId = id;
            c.volume = static_cast<uint64_t>(id);
            for (const TapeFile& f : v.files)
                c.size += f.data.size();
            c.afiles.push_back(MMChunkArchFileMsg_t{archiveId, c.chunkId, 0, c.size, i + 1 == m_volumes.size()});
            chunks.push_back(std::move(c));
        }
        return CYbError::Success();
    }
    size_t volumes() const { return m_volumes.size(); }

private:
    struct Volume {
        std::string barcode;
        uint64_t first = 0;
        std::vector<TapeFile> files;
    };
    std::string barcode(size_t n) const
    {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%03zu", n);
        return m_prefix + digits + "L6";
    }
    // Numbering of tape files goes on across volumes; only the fill level starts again.
    void open()
    {
        m_volumes.push_back(Volume{barcode(m_volumes.size() + 1), m_next, {}});
        m_used = 0;
    }

    std::string m_prefix;
    uint64_t m_capacity;
    uint64_t m_used = 0;
    uint64_t m_next = kFirstSequence;
    std::vector<Volume> m_volumes;
};

} // namespace

CYbError FsrCreateVtlArchive(const ArchiveCreateOptions& opt, const VtlCreateOptions& vtl, VtlCreateReport& report)
{
    // Streams divide the item size below, and a volume without room would keep put() from ever
    // advancing.
    if (vtl.streams == 0 || vtl.streams > 64 || vtl.volumeSize == 0)
        return FXErrorUtil::ErrorInt(FXLOC, EINVAL, "--vtl takes 1 to 64 streams and a volume size above 0");
    ArchiveStore store(opt.store.empty() ? ArchiveStore::defaultDirectory() : opt.store);
    CYbError err = store.prepare();
    if (err.IsError())
        return err.Push(FXLOC);
    TapeLibrary lib(vtl.library.empty() ? TapeLibrary::defaultDirectory() : vtl.library);
    TapeLibraryState state;
    // A library that does not read is set up first, since commit() adds volumes to it.
    if (lib.read(state).IsError()) {
        err = lib.create("localhost", {"DRV001", "DRV002", "DRV003", "DRV004"});
        if (err.IsError())
            return err.Push(FXLOC);
    }
    std::vector<Item> items;
    for (const std::string& root : opt.roots) {
        err = collect(root, items);
        if (err.IsError())
            return err.Push(FXLOC);
    }
    if (items.empty())
        return FXErrorUtil::ErrorInt(FXLOC, ENOENT, "no regular file to back up");

    std::vector<StreamTapes> streams;
    // Stream numbers in barcodes count from 1, while the loops below index from 0.
    for (uint32_t k = 1; k <= vtl.streams; ++k)
        streams.emplace_back(opt.id, k, vtl.volumeSize);
    std::string index;
    for (const Item& item : items) {
        // Taken before any put() moves the numbers. Stream 0 can speak for all because padding
        // made them equal after the previous item.
        const uint64_t offset = streams[0].next() - kFirstSequence;
        // Rounded up so that the parts cover the item. Ten bytes over four streams give 3, 3, 3
        // and 1; five bytes give 2, 2, 1 and 0, where the min() calls below keep the last range
        // empty instead of past the end.
        const size_t part = (item.data.size() + vtl.streams - 1) / vtl.streams;
        uint64_t widest = 0;
        std::vector<uint64_t> used;
        for (uint32_t k = 0; k < vtl.streams; ++k) {
            const size_t from = std::min(item.data.size(), part * k);
            const size_t to = std::min(item.data.size(), from + part);
            used.push_back(streams[k].put(item.path, item.mode, item.data.data() + from, to - from));
            widest = std::max(widest, used.back());
        }
        // Brings each stream up to the widest one. If stream 1 needed two tape files and stream 2
        // one, stream 2 gets one empty file, and the next item starts at the same number in both.
        for (uint32_t k = 0; k < vtl.streams; ++k)
            streams[k].pad(widest - used[k]);
        ArchiveIndexEntry e;
        e.offset = offset;
        e.mtime = item.mtime;
        e.size = item.data.size();
        e.path = item.path;
        index += FsrFormatIndexLine(e) + "\n";
        report.items += 1;
        report.dataBytes += item.data.size();
    }

    for (uint32_t k = 0; k < vtl.streams; ++k) {
        // Stream k is stored under its own id: with id 7 and three streams, the archives are 7, 8
        // and 9.
        const uint64_t id = opt.id + k;
        std::vector<GetChunkRetDS_t> chunks;
        err = streams[k].commit(lib, id, chunks);
        if (err.IsError())
            return err.Push(FXLOC);
        report.volumes += streams[k].volumes();
        std::string why;
        // Written ahead of addArchive(), so a stream added to the store already has its chunk
        // list.
        if (!ArchiveManagerDS::writeChunkList(store.directory(), id, chunks, why))
            return FXErrorUtil::ErrorInt(FXLOC, EIO, "%s", why.c_str());
        // The data is on tape: the archive file itself is empty.
        ArchiveFileWriter writer;
        err = writer.create(store.archiveFilePath(id));
        if (!err.IsError())
            err = writer.finish();
        std::string indexTmp;
        // No index is begun after a writer error; the descriptor stays -1 and the checks below
        // leave that first error in place.
        int fd = err.IsError() ? -1 : FsrCreateTemporaryBeside(store.indexPath(id), 0640, indexTmp);
        // The index is synced before addArchive() receives the temporary file.
        if (!err.IsError() && (fd < 0 || !FsrWriteAll(fd, index.data(), index.size()) || ::fsync(fd) != 0))
            err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot write the index of archive %llu",
                                          static_cast<unsigned long long>(id));
        if (fd >= 0)
            ::close(fd);
        ArchiveCatalogEntry entry;
        entry.id = id;
        entry.archiveGroupId = opt.archiveGroupId;
        entry.name = "IBMVTL";
        entry.objectName = vtl.streams == 1 ? (opt.roots.empty() ? "" : opt.roots.front())
                                            : "VTL-" + std::to_string(opt.id) + "-" + std::to_string(k + 1);
        entry.appType = opt.appType;
        entry.copyId = opt.copyId;
        // All streams carry the same job id, the first archive's, which ties them together.
        entry.backupJobId = opt.id;
        if (!err.IsError())
            err = store.addArchive(entry, writer.temporaryPath(), indexTmp, opt.replace);
        if (err.IsError()) {
            // Neither temporary may outlive a failed stream; indexTmp is empty when the index was
            // never begun.
            writer.abandon();
            if (!indexTmp.empty())
                ::unlink(indexTmp.c_str());
            return err.Push(FXLOC);
        }
        writer.release();
    }
    return CYbError::Success();
}
