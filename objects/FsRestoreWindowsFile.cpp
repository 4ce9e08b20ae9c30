#include "objects/FsRestoreWindowsFile.h"

#include "common/ClientOsIds.h"
#include "common/ErrnoText.h"
#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
// The Windows file attribute of a reparse point.
constexpr uint32_t kReparsePointAttribute = 0x400;
}  // namespace

FsRestoreWindowsFile::FsRestoreWindowsFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory)
    : FsRestoreFile(header, factory)
{
    FqnRestore* s = session();
    _uid = 0;
    _gid = 0;
    _mode = FsrWindowsSourceMode(_mode, s && s->isRunningOnPersonalWorstationClient());
    // Sparse blocks never carry the file past the size its header records.
    _restorer.setSizeLimit(_filesize);

    if (!_isStub)
        return;
    const int type = s ? s->GetSourceStubType() : 0;
    if (type == 1 || type == 2) {
        // The header's device field holds the Windows file attributes.
        if (header->h_dev & kReparsePointAttribute) {
            _restorer.setStubdataStreamId(WinStreamParser::kReparseData);
            if (s)
                s->SetSourceStubType(1);
        } else {
            _restorer.setStubdataStreamId(WinStreamParser::kData);
            if (s)
                s->SetSourceStubType(2);
        }
    } else if (type == 3 || type == 4) {
        _restorer.setStubdataStreamId(WinStreamParser::kData);
    }
}

FsRestoreWindowsFile::~FsRestoreWindowsFile() = default;

int FsRestoreWindowsFile::openObject()
{
    if (FsRestoreFile::openObject() == 0)
        return 0;
    _restorer.setHandle(_handle);
    return 1;
}

int FsRestoreWindowsFile::writeData(void* data, int length)
{
    if (_dontRestore || _hardLink || _dontRestoreStubWithGUID)
        return 1;
    // Extents carry bare bytes, not backup streams.
    if (IsItemExtent())
        return FsRestoreUnixObject::writeData(data, length);
    // After a failure the parser's place in the streams is lost: nothing more
    // is taken as stream data.
    if (_streamFailed)
        return 0;
    if (length < 0) {
        handleError(EINVAL);
        _streamFailed = true;
        return 0;
    }
    const int parsed = _restorer.parse(static_cast<const char*>(data), static_cast<unsigned int>(length));
    if (parsed < 0 || _restorer.didWriteFail()) {
        FSR_LOG(-1, "WinStreamParser::parse fail for file '%s'", _filename.c_str());
        handleError(_restorer.didWriteFail() ? static_cast<ZBDWORD>(_restorer.getLastError())
                                             : static_cast<ZBDWORD>(-1));
        _streamFailed = true;
        return 0;
    }
    return 1;
}

int FsRestoreWindowsFile::closeObject()
{
    bool shortStream = false;
    if (!anySkipFlag() && !_streamFailed && !IsItemExtent()) {
        // Data that ends inside a stream (payload, header or name still to
        // come) is a short file, not a restored one.
        if (!_restorer.isBetweenStreams()) {
            FSR_LOG(-1, "Data of [%s] ends inside a backup stream (stream id %d); the item fails", _filename.c_str(),
                    _restorer.currentStreamId());
            shortStream = true;
        } else if (_restorer.wroteSparseBlocks() && _handle != -1) {
            // Holes after the last block still belong to the file.
            struct stat st;
            if (::fstat(_handle, &st) == 0 && static_cast<uint64_t>(st.st_size) < _restorer.sparseEnd() &&
                ::ftruncate(_handle, static_cast<off_t>(_restorer.sparseEnd())) != 0) {
                const int err = errno;
                FSR_LOG(-1, "Error [%d] while extending [%s] to %llu bytes (%s)", err, _filename.c_str(),
                        static_cast<unsigned long long>(_restorer.sparseEnd()), FsrErrnoText(err));
                handleError(static_cast<ZBDWORD>(err));
                _streamFailed = true;
            }
        }
    }
    if (!_restorer.getStubData().empty())
        _stubData = _restorer.getStubData();
    // Known before the close, so that a short file never takes the place
    // of one that stood at its name.
    if (shortStream)
        setErr(0x17000012);
    if (_streamFailed || shortStream)
        abandonItem();
    const int result = FsRestoreFile::closeObject();
    if (shortStream) {
        setErr(0x17000012);
        return 0;
    }
    return _streamFailed ? 0 : result;
}
