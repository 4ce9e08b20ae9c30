/*
 * Sends an item to the destination client over a channel instead of writing it here. The
 * constructor already sends the item header, so an object can be in the failed state before it is
 * opened; the optional header, the data and the end of file follow in that order. The outcome of
 * each step is kept in one result: while it holds an error, writes return 0 and closing sends a
 * bad end of file.
 */
#include "objects/ProxyRestoreFile.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "platform/records/LogWriter.h"
#include "platform/proxy/ProxyRestore.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <cerrno>
#include <cstring>

// A null session becomes a null channel, which sendItemHeader turns into the item's error.
ProxyRestoreFile::ProxyRestoreFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory, FqnRestore* session)
    : ProxyRestoreFile(header, factory, session ? session->GetProxyRestore() : nullptr)
{
}

ProxyRestoreFile::ProxyRestoreFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory, ProxyRestore* channel)
    : FsRestoreUnixObject(header, factory), _channel(channel)
{
    sendItemHeader(header);
}

ProxyRestoreFile::~ProxyRestoreFile() = default;

void ProxyRestoreFile::sendItemHeader(KJFileHeader* header)
{
    if (_channel == nullptr) {
        FSR_LOG(-1, "No proxy restore channel for [%s]", _filename.c_str());
        _result = FXErrorUtil::ErrorErrNo(FXLOC, ENOTCONN, "no proxy restore channel");
        setErr(FSR_ITEM_CREATE_FAILED);
        return;
    }
    // The name must fit the header's field with its terminating NUL: a name
    // cut to fit would restore the item under another name.
    if (_filename.size() >= sizeof header->h_filename) {
        FSR_LOG(-1, "File name is too long");
        _result = FXErrorUtil::ErrorErrNo(FXLOC, ENAMETOOLONG, "destination name of %zu bytes", _filename.size());
        setErr(FSR_ITEM_NAME_TOO_LONG);
        return;
    }
    // Changed in a copy, so the caller's header keeps the name it came with.
    KJFileHeader copy = *header;
    const uint64_t flags = header->h_platform_flags;
    // The header keeps its own name only when the low flag byte has 4 as its upper half and bit
    // 0x2 set: 0x42 keeps it, while 0x40 and 0x52 get the destination name.
    if (!((flags & 0xF0) == 0x40 && (flags & 0x2))) {
        // Clearing the whole field drops the tail of a longer old name and leaves a NUL behind the
        // new one, which the length check above made room for.
        std::memset(copy.h_filename, 0, sizeof copy.h_filename);
        std::memcpy(copy.h_filename, _filename.data(), _filename.size());
    }
    _result = _channel->setKjHeader(copy);
    if (failed())
        processClientError(_result, FSR_ITEM_CREATE_FAILED);
}

void ProxyRestoreFile::processClientError(const CYbError& result, unsigned long defaultCode)
{
    const int err = FXErrorUtil::GetValue(result);
    FSR_LOG(6, "error %d reported from client:%s", err, result.GetText().c_str());
    unsigned long code = defaultCode;
    // A number not listed here keeps the caller's default, so the same client error can give
    // different item codes in the header, data and end-of-file steps.
    switch (err) {
    case ENOSPC:
        FSR_LOG(-1, "Disk Full reported");
        code = FSR_DISK_FULL;
        break;
    case 241:
    case 242:
        code = 0x17000065;
        break;
    case 243:
        code = FSR_ITEM_SKIPPED;
        break;
    case 244:
        code = 0x1700005c;
        break;
    default:
        break;
    }
    setErr(code);
}

int ProxyRestoreFile::openObject()
{
    // Nothing is opened here; this reports whether the header sent by the constructor was
    // accepted.
    return failed() ? 0 : 1;
}

int ProxyRestoreFile::writeOptHeader(void* data, int length)
{
    if (failed())
        return 0;
    // A header without its prefix has nothing in it to send.
    if (data == nullptr || length < kOptHeaderPrefix) {
        FSR_LOG(-1, "Optional header of %d bytes for [%s] is shorter than its %d-byte prefix", length,
                _filename.c_str(), kOptHeaderPrefix);
        _result = FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "optional header of %d bytes", length);
        setErr(FSR_ITEM_CREATE_FAILED);
        return 0;
    }
    // The client gets what follows the prefix: 40 bytes send 24, and exactly 16 send an empty
    // header.
    _result = _channel->setOptHeader(static_cast<const uint8_t*>(data) + kOptHeaderPrefix,
                                     static_cast<size_t>(length - kOptHeaderPrefix));
    if (!failed())
        _result = _channel->sendHeader();
    if (failed()) {
        processClientError(_result, FSR_ITEM_CREATE_FAILED);
        return 0;
    }
    return 1;
}

int ProxyRestoreFile::writeData(void* data, int length)
{
    if (failed())
        return 0;
    // Refused before the cast to size_t would make it a huge length.
    if (length < 0) {
        _result = FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "data length %d", length);
        setErr(FSR_ITEM_WRITE_FAILED);
        return 0;
    }
    _result = _channel->sendArchvieEntries();
    _result = _channel->sendData(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
    if (failed()) {
        processClientError(_result, FSR_ITEM_WRITE_FAILED);
        return 0;
    }
    return 1;
}

// Sends nothing itself: it puts the item in the failed state, so that closeObject sends the bad
// end of file. An earlier error is kept.
void ProxyRestoreFile::endBadly()
{
    if (!failed())
        _result = FXErrorUtil::ErrorErrNo(FXLOC, EIO, "the item's end of file never came");
}

int ProxyRestoreFile::closeObject()
{
    if (_channel == nullptr)
        return 0;
    if (failed()) {
        _channel->sendBadEOF();
        return 0;
    }
    _result = _channel->sendGoodEOF();
    // An error on the good end of file still fails the item, even when all its data was accepted.
    if (failed()) {
        processClientError(_result, 0x17000014);
        return 0;
    }
    return 1;
}
