// Writing an item's data: sparse writing, mapped byte ranges, the forks of
// Apple HFS items, writes through the HSM layer, raw devices and Lustre.
#include "common/ErrnoText.h"
#include "common/FdText.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreUnixObject.h"
#include "objects/StaticUtils.h"
#include "objects/WriteScript.h"
#include "objects/ZeroRuns.h"
#include "platform/volumes/KJHSM.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRawBufferSize = 65536;
// Raw devices may demand aligned memory, which a caller's pointer does not promise. The buffer
// size is a multiple of this alignment.
constexpr size_t kRawBufferAlign = 1024;
constexpr unsigned long kLustreSetStripe = 0x8008669AUL;
// What an item may gather in memory. Stub data is used as 1,024 bytes of
// reparse data (the largest reparse record of any source is 16 KiB); a
// resource fork is copied into the AppleDouble side file at close. The
// Finder information is bounded by its fixed 92-byte attribute block.
constexpr uint64_t kMaxStubData = 16 * 1024;
constexpr uint64_t kMaxResourceFork = 16 * 1024 * 1024;

// Shared by all items: the first sparse write reads the block size setting and later ones reuse
// giBlockSize.
bool g_blockSizeRead = false;

// Handed to the ioctl as raw memory, so order and width of the fields are fixed: 4 + 4 + 8 + 8 + 4
// + 2 + 2 + 16 = 48 bytes with no padding between them. The assertion below stops a build in which
// that no longer holds.
struct LustreLayout {
    uint32_t magic;
    uint32_t pattern;
    uint64_t objectId;
    uint64_t objectSeq;
    uint32_t stripeSize;
    uint16_t stripeCount;
    uint16_t stripeOffset;
    uint8_t reserved[16];
};
static_assert(sizeof(LustreLayout) == 48, "Lustre layout record");

}  // namespace

// Puts back the default of 1024 as well as the flag, so a setting that has since been removed does
// not leave its old value behind. The next sparse write reads the setting again.
void FsrResetDataOnceFlags()
{
    g_blockSizeRead = false;
    giBlockSize = 1024;
}

// All or nothing: the result is the full length or -1, so callers need not handle a short count.
long FsRestoreUnixObject::writeFully(int fd, const char* data, size_t length)
{
    return FsrWriteAll(fd, data, length) ? static_cast<long>(length) : -1;
}

// The test subtracts from the limit instead of adding the two sizes, which could overflow. With a
// limit of 16384, 16000 bytes held and 500 more, 16000 is compared with 15884 and the request is
// refused. One refusal is final for the item: later requests fail too, even small ones, and the
// message is logged once.
bool FsRestoreUnixObject::withinMemoryLimit(uint64_t have, uint64_t more, uint64_t limit, const char* what)
{
    if (!_memoryLimitHit && more <= limit && have <= limit - more)
        return true;
    if (!_memoryLimitHit)
        FSR_LOG(-1, "%s of [%s] passes %llu bytes; the item fails", what, _filename.c_str(),
                static_cast<unsigned long long>(limit));
    _memoryLimitHit = true;
    setErr(0x1700000b);
    errno = EFBIG;
    return false;
}

// Writes `length` bytes; for raw devices through the aligned buffer, in
// pieces that fit it. Failures are mapped to the item's error code.
int FsRestoreUnixObject::writeRaw(ZBHANDLE handle, const char* data, int length, const char* step)
{
    // errno is saved before logging and error handling, which may change it, and put back at the
    // end because writeData reads it after a failure.
    auto failed = [&](long n) {
        const int err = errno;
        FSR_LOG(-1, "%s [%s] len %d returns %ld, errno %d. (%s)", step, _filename.c_str(), length, n, err,
                FsrErrnoText(err));
        handleError(static_cast<ZBDWORD>(err));
        errno = err;
        return -1;
    };
    if (_openSpecialFile) {
        // Allocated at the first raw write and kept in the member for the writes that follow.
        if (_rawBuffer == nullptr) {
            void* p = nullptr;
            if (::posix_memalign(&p, kRawBufferAlign, kRawBufferSize) != 0) {
                handleError(ENOMEM);
                errno = ENOMEM;
                return -1;
            }
            _rawBuffer = static_cast<char*>(p);
        }
        int done = 0;
        while (done < length) {
            // A length of 150000 takes three rounds of 65536, 65536 and 18928 bytes. The last
            // piece is written at its own size, without padding.
            const size_t piece = std::min(kRawBufferSize, static_cast<size_t>(length - done));
            std::memcpy(_rawBuffer, data + done, piece);
            long n = writeFully(handle, _rawBuffer, piece);
            if (n < 0)
                return failed(n);
            done += static_cast<int>(piece);
        }
        return length;
    }
    // The bytes are added to the script and nothing is written here, so the full length is
    // reported.
    if (_script && handle == FsrWriteScript::kHandle) {
        _script->addWrite(data, static_cast<size_t>(length));
        return length;
    }
    long n = writeFully(handle, data, static_cast<size_t>(length));
    return n < 0 ? failed(n) : length;
}

// Returns 1 when the hole was made or the item is skipped, 0 on failure. For a file this moves the
// position and leaves the length alone; _lastWasHole tells closeFile that the length must still be
// brought up to the position if no data follows.
int FsRestoreUnixObject::makeHole(int length)
{
    if (anySkipFlag())
        return 1;
    // A negative int is taken as its unsigned value, so hole lengths up to 4 GiB less one byte can
    // be passed.
    const uint32_t len = static_cast<uint32_t>(length);
    if (_memoryLimitHit)
        return 0;
    if (_hsmEnabled) {
        // Stub data lives in memory, where there is no position to move, so the hole becomes real
        // zeros. It counts against the same limit as data and needs no work at close.
        if (_isStub) {
            if (!withinMemoryLimit(_stubData.size(), len, kMaxStubData, "Stub data"))
                return 0;
            _stubData.insert(_stubData.end(), len, 0);
            _lastWasHole = 0;
            return 1;
        }
        if (_hsmTransparent) {
            // The HSM file already open is preferred; the lookup by name serves when there is
            // none.
            KJHSMLowLevel* hsm = _hsmFile ? _hsmFile : lookupHsm(_filename);
            if (hsm == nullptr) {
                FSR_LOG(-1, "Error creating HVR object for %s, probably we are not supporting it as HVR now.",
                        _filename.c_str());
                _lastWasHole = 1;
                return 1;
            }
            if (hsm->seekFileTrans(static_cast<long long>(len), SEEK_CUR) < 0) {
                FSR_LOG(-1, "seekFileTrans(%s, %u) failed: %s", _filename.c_str(), len, hsm->getLastError().c_str());
                handleError(EIO);
                return 0;
            }
            _lastWasHole = 1;
            return 1;
        }
    }
    if (_handle != -1) {
        // The check comes before the seek, so a refused hole leaves the file position where it
        // was.
        if (_extentLimitSet && !extentWithinContainer(len))
            return 0;
        FSR_LOG(3, "Creating hole of size=[%u] file=[%s]", len, _filename.c_str());
        if (::lseek64(_handle, static_cast<off64_t>(len), SEEK_CUR) < 0) {
            const int err = errno;
            FSR_LOG(-1, "seek(%s, %u) failed: %s", _filename.c_str(), len, std::strerror(err));
            handleError(static_cast<ZBDWORD>(err));
            return 0;
        }
        _lastWasHole = 1;
    }
    return 1;
}

// Returns length on success and also for a skipped item, -1 on failure. Stub data and HSM files
// branch off first; the rest is written plainly or split into data and holes. The handle is a
// reference because a special file may be opened here on its first write.
int FsRestoreUnixObject::_writeData(ZBHANDLE& handle, const char* fileName, void* data, int length)
{
    FSR_LOG(5, "handle:%d filename:%s len:%d _dontRestoreStubWithGUID:%d", handle, fileName, length,
            _dontRestoreStubWithGUID ? 1 : 0);
    _lastWasHole = 0;
    if (anySkipFlag())
        return length;
    const char* bytes = static_cast<const char*>(data);

    if (_hsmEnabled) {
        if (_isStub) {
            // A negative length is refused before the cast, which would turn it into a huge count,
            // and before the insert, which needs a range that runs forward.
            if (length < 0 || !withinMemoryLimit(_stubData.size(), static_cast<uint64_t>(length), kMaxStubData,
                                                 "Stub data"))
                return -1;
            _stubData.insert(_stubData.end(), bytes, bytes + length);
            return length;
        }
        if (_hsmTransparent) {
            KJHSMLowLevel* hsm = _hsmFile ? _hsmFile : lookupHsm(fileName);
            if (hsm == nullptr) {
                // Dropped bytes would leave a file that looks restored.
                FSR_LOG(-1, "Failed to create HVR object for %s, probably we are not supporting it as HVR now.",
                        fileName);
                handleError(EIO);
                errno = EIO;
                return -1;
            }
            // A short count is a failure just as an error is.
            if (hsm->writeFileTrans(data, length, 0) != length) {
                FSR_LOG(-1, "Failed to write %d bytes to %s: %s", length, fileName, hsm->getLastError().c_str());
                const int hsmErr = hsm->getLastErrno();
                // Full disk and exceeded quota keep their own codes for the item; other HSM errors
                // are reported as EIO. errno still carries the HSM layer's own number.
                handleError(hsmErr == ENOSPC || hsmErr == EDQUOT ? static_cast<ZBDWORD>(hsmErr) : EIO);
                errno = hsmErr;
                return -1;
            }
            return length;
        }
    }

    if (_openSpecialFile && handle == -1) {
        int fd = -1;
        if (!OpenRestoreFile(fileName, fd)) {
            const int err = errno;
            if (err == ETXTBSY) {
                FSR_LOG(-1, "Error [%d] while opening [%s] Text File Busy (%s)", err, fileName, FsrErrnoText(err));
                setErr(0x1700004c, err);
            } else {
                FSR_LOG(-1, "Error [%d] while opening [%s] (%s)", err, fileName, FsrErrnoText(err));
                setErr(0x17000017, err);
            }
            errno = err;
            return -1;
        }
        // Storing the descriptor through the reference lets the caller keep it, so the next write
        // does not open the device again.
        handle = fd;
        if (IsItemExtent() && !seekToExtentOffset()) {
            FSR_LOG(-1, "Failed to seek to file offset=%llu file=%s",
                    static_cast<unsigned long long>(_extentFileOffset), fileName);
            return -1;
        }
    }
    // Nothing is open to take the bytes. They count as written, so the caller does not see a short
    // write.
    if (handle == -1)
        return length;
    if (_extentLimitSet && !extentWithinContainer(static_cast<uint64_t>(length)))
        return -1;

    // Without sparse writing the buffer goes out whole, zeros included.
    if (_createHoles == 0) {
        _lastWasHole = 0;
        return writeRaw(handle, bytes, length);
    }

    if (!g_blockSizeRead) {
        g_blockSizeRead = true;
        unsigned long value = 0;
        // Values of 1024 or less, or above 1 GiB, are ignored and leave giBlockSize as it stands.
        // The upper bound also keeps the cast to int in range.
        if (ZBPlatformInfo::getNumber("iStorlet", "nBlockSize", value) && value > 1024 && value <= (1u << 30))
            giBlockSize = static_cast<int>(value);
        FSR_LOG(0, "Will create hole if found in PL_DATA of size >= %d bytes", _minHoleSize);
    }
    const bool noHoles = (_flags & 0x8000000000000000ULL) != 0;
    long done = 0;
    long left = length;
    char* base = static_cast<char*>(data);
    // Each round handles one piece, either bytes to write or a run of zeros to skip, and done +
    // left stays equal to length.
    while (left > 0) {
        const long hole = find_hole(base + done, left);
        long amount;
        // Bytes are written when the rest is shorter than the smallest hole, when the flag forbids
        // holes, or when the run of zeros here is too short to be worth a seek.
        if (left < _minHoleSize || noHoles || hole < _minHoleSize) {
            if (left < _minHoleSize || noHoles) {
                amount = left;
            } else {
                // A short run of zeros is written together with the data behind it. With a
                // smallest hole of 4096, 100 zeros followed by 5000 data bytes make one write of
                // 5100.
                amount = hole + find_data(base + done + hole, left - hole);
                // Small pieces are raised to a block, as far as the buffer reaches: 300 bytes with
                // 9000 left and a block size of 1024 become 1024. Zeros that fall inside the added
                // part are written out too.
                if (amount < giBlockSize) {
                    FSR_LOG(3, "toWrite<blocksize (%ld<%d)", amount, giBlockSize);
                    amount = std::min<long>(left, giBlockSize);
                }
            }
            FSR_LOG(3, "write1 %ld data data_size[%ld] hole_size[%ld] file=[%s] size=[%d]", amount, amount - hole, hole,
                    fileName, length);
            if (writeRaw(handle, base + done, static_cast<int>(amount), "write1") < 0)
                return -1;
            _lastWasHole = 0;
        } else {
            amount = hole;
            if (_script) {
                // A hole changes the file's length at its close: written the plain way.
                _script->unsupported = true;
                return -1;
            }
            FSR_LOG(3, "creating hole of [%ld] len, minHoleSize=[%d] file=[%s]", hole, _minHoleSize, fileName);
            // If the handle cannot seek, the zeros still lie in the buffer and are written as
            // ordinary data, so the contents come out the same.
            if (::lseek64(handle, static_cast<off64_t>(hole), SEEK_CUR) < 0) {
                FSR_LOG(-1, "Seek failed error=[%s], writing to file=[%s]", std::strerror(errno), fileName);
                if (writeRaw(handle, base + done, static_cast<int>(hole), "write2") < 0)
                    return -1;
                _lastWasHole = 0;
            } else {
                // Stays set if the buffer ends with this hole, and closeFile then completes the
                // length. A later data write clears it.
                _lastWasHole = 1;
            }
        }
        done += amount;
        left -= amount;
    }
    return length;
}

// Asks for a single stripe; fields other than the magic and the stripe count stay zero. writeData
// does not use the result, so a refusal costs the layout but not the item.
bool FsRestoreUnixObject::lustreStripe()
{
    LustreLayout layout;
    std::memset(&layout, 0, sizeof layout);
    layout.magic = 0x0BD10BD0;
    layout.stripeCount = 1;
    if (StaticUtils::lustreIoctl(_handle, kLustreSetStripe, &layout) == 0) {
        FSR_LOG(6, "ioctl setstripe for %s successful", _filename.c_str());
        return true;
    }
    const int err = errno;
    // EEXIST is logged at the same quiet level as success; other errors are logged at level 0.
    if (err == EEXIST)
        FSR_LOG(6, "ioctl setstripe for %s failed due to %d", _filename.c_str(), err);
    else
        FSR_LOG(0, "ioctl setstripe for %s failed due to %d", _filename.c_str(), err);
    return false;
}

// Returns 1 on success and 0 on failure. A buffer may hold the end of one fork and the start of
// the next, so it is dealt out in fixed order: data fork, resource fork, attributes. The three hfs
// sizes count what is still to come and carry over between calls.
int FsRestoreUnixObject::writeData(void* data, int length)
{
    _lastWasHole = 0;
    if (anySkipFlag())
        return 1;
    if ((isFromHFS & 0x1) && (isFromHFS & 0x4))
        return 1;
    // Once a memory limit was passed the item has failed, and further data is refused.
    if (_memoryLimitHit)
        return 0;
    if (length < 0) {
        handleError(EINVAL);
        return 0;
    }

    if (_script && _inLustre && _lustreSetStripe) {
        _script->unsupported = true;
        return 0;
    }
    // Lustre fixes a file's layout when data is first written, so this has to come before the
    // write below. The flag is set whatever the outcome, which gives one attempt per item.
    if (session() != nullptr && _inLustre && _lustreSetStripe && !_lustreStripeTried && !isDirectoryItem() &&
        !isSymlinkItem()) {
        lustreStripe();
        _lustreStripeTried = true;
    }

    // An item without resource fork or attribute bytes (still) to come is all
    // data fork.
    if (_openSpecialFile || hfsRsrcSize + hfsAttrSize == 0)
        hfsDataSize = static_cast<uint64_t>(length);

    const char* bytes = static_cast<const char*>(data);
    long long remain = length;
    // consumed counts the bytes dealt with from the front of the buffer. After each section
    // consumed + remain equals length again.
    long long consumed = 0;

    if (remain > 0 && hfsDataSize > 0) {
        if (_DebugAppleDouble == 1 && isFromHFS)
            FSR_LOG(0, "Write data fork for '%s':%lld", _filename.c_str(), static_cast<long long>(hfsDataSize));
        long long piece = std::min<long long>(remain, static_cast<long long>(hfsDataSize));
        long long want = piece;
        long long skip = 0;
        const long long start = fileRange.start;
        const long long end = fileRange.end;
        const long long position = fileRange.offset;
        // fileRange.offset is where this buffer begins in the file. With a start of 1000, an
        // offset of 900 and 300 bytes, skip is 100 and want 200. With an offset of 0 the buffer
        // lies wholly before the range: want is 0 and all 300 bytes are consumed unwritten.
        if (position <= start) {
            skip = std::max<long long>(0, start - position);
            want = std::max<long long>(0, want - skip);
            consumed = want == 0 ? piece : skip;
        }
        // end is exclusive, and zero or less means no upper limit. In the example above an end of
        // 1050 cuts want from 200 to 50. Past the end the difference is negative and want becomes
        // 0.
        if (end > 0 && end - (position + skip) < want)
            want = std::max<long long>(0, end - (position + skip));
        if (want > 0) {
            // _writeData may open a special file and change the handle, so the copy is stored back
            // even when the write failed.
            ZBHANDLE h = _handle;
            int written = _writeData(h, _filename.c_str(), const_cast<char*>(bytes + consumed), static_cast<int>(want));
            _handle = h;
            if (written != want) {
                const int err = errno;
                FSR_LOG(-1, "write [%s] toWrite %lld Written %d errno %d. (%s)", _filename.c_str(), want, written,
                        err, FsrErrnoText(err));
                // _writeData has left the item's code already.
                return 0;
            }
            consumed += want;
        }
        // Data bytes outside the range are passed over. If the data fork ends inside an HFS
        // buffer, counting stops at its end: of 100 bytes with 40 left in the fork and 10 written,
        // consumed becomes 40 and the other 60 go to the sections below. Otherwise the whole
        // buffer is used up.
        if (consumed < length) {
            if (static_cast<long long>(hfsDataSize) < length && isFromHFS)
                consumed = static_cast<long long>(hfsDataSize);
            else
                consumed = length;
        }
        hfsDataSize -= static_cast<uint64_t>(consumed);
        remain -= consumed;
        // The offset moves over skipped bytes as well, since it follows the source data and not
        // what was written.
        fileRange.offset += consumed;
    }

    if (isFromHFS && remain > 0 && hfsRsrcSize > 0) {
        const long long n = std::min<long long>(remain, static_cast<long long>(hfsRsrcSize));
        // Without the attribute call the fork is gathered in memory for writeAppleDouble; with it,
        // each piece goes straight into the file's attribute.
        if (_fsetxattr_func == nullptr) {
            if (_DebugAppleDouble == 1)
                FSR_LOG(0, "Collect rsrc fork for '%s':%lld", _filename.c_str(), n);
            std::vector<char>& s = _hfsStreams[HFS_DATA_RESOURCE_FORK];
            if (!withinMemoryLimit(s.size(), static_cast<uint64_t>(n), kMaxResourceFork, "Resource fork")) {
                // No part of it goes into the side file.
                _hfsStreams.erase(HFS_DATA_RESOURCE_FORK);
                return 0;
            }
            s.insert(s.end(), bytes + consumed, bytes + consumed + n);
        } else {
            if (_fsetxattr_func(_handle, "com.apple.ResourceFork", bytes + consumed, static_cast<size_t>(n),
                                static_cast<uint32_t>(lastOffset), 0) != 0) {
                const int err = errno;
                if (err == EAGAIN) {
                    FSR_LOG(0, "setxattr return EAGAIN. will ignore it.");
                } else {
                    FSR_LOG(-1, "failed to write resource data for '%s' (fd=%d. toWrite %lld Written %d errno %d. (%s)",
                            _filename.c_str(), _handle, n, 0, err, FsrErrnoText(err));
                    handleError(static_cast<ZBDWORD>(err));
                    return 0;
                }
            }
            // The next piece continues at this offset inside the attribute. It advances after an
            // ignored EAGAIN too, which keeps later pieces at their own places.
            lastOffset += static_cast<int32_t>(n);
        }
        hfsRsrcSize -= static_cast<uint64_t>(n);
        consumed += n;
        remain -= n;
    }

    if (isFromHFS && remain > 0 && hfsAttrSize > 0) {
        const long long n = std::min<long long>(remain, static_cast<long long>(hfsAttrSize));
        if (_DebugAppleDouble == 1)
            FSR_LOG(0, "Write HFS attributes for '%s':%lld", _filename.c_str(), n);
        // Gathered across calls and used at close, as an attribute of the file or in the side
        // file.
        std::vector<char>& s = _hfsStreams[HFS_DATA_FINDERINFO];
        if (!withinMemoryLimit(s.size(), static_cast<uint64_t>(n), sizeof _hfsAttr, "Finder information"))
            return 0;
        s.insert(s.end(), bytes + consumed, bytes + consumed + n);
        hfsAttrSize -= static_cast<uint64_t>(n);
        consumed += n;
        remain -= n;
    }

    // Bytes beyond the announced sizes fail the item: 100 HFS bytes against forks of 40, 30 and 20
    // leave 10 that belong nowhere. An empty buffer passes, as both counts are 0.
    if (remain == 0 && consumed == length)
        return 1;
    FSR_LOG(-1, "write [%s (hfs data+rsrc+attr)] offset %lld remains %lld data size %lld.", _filename.c_str(),
            consumed, remain, static_cast<long long>(hfsDataSize));
    handleError(EIO);
    return 0;
}
