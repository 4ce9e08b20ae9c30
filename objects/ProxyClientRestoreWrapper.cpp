/*
 * Unpacks client-file records from an item's data and passes their payload on to the wrapped
 * object. Each buffer is fed to the decoder, and the complete records that come out are joined and
 * written with one call; bytes left over at the end of the item mean a record was cut off. The
 * first failure sets a flag that stops later writes, and closing then removes the partial file and
 * returns 0.
 */
#include "objects/ProxyClientRestoreWrapper.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "objects/FsRestoreDirectory.h"
#include "objects/FsRestoreFile.h"
#include "objects/FsRestoreUnixObject.h"
#include "platform/records/LogWriter.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"

#include <unistd.h>

ProxyClientRestoreWrapper::ProxyClientRestoreWrapper(FsRestoreObject* inner, const ClClientFileRecord* record,
                                                     FsRestoreUnixObjectsFactory* factory)
    : _inner(inner), _factory(factory)
{
    // The files belong to this process's user: the client's owners mean
    // nothing here. No write bit for group or others even on a workstation.
    FqnRestore* s = factory ? factory->getSession() : nullptr;
    const bool workstation = s != nullptr && s->isRunningOnPersonalWorstationClient();
    if (auto* file = dynamic_cast<FsRestoreFile*>(inner))
        file->overridePermissionsAndOwner(workstation ? 0644 : 0600, getuid(), getgid());
    else if (auto* dir = dynamic_cast<FsRestoreDirectory*>(inner))
        dir->overridePermissionsAndOwner(workstation ? 0755 : 0700, getuid(), getgid());
    // A missing record is replaced by an empty one, so the decoder exists for the wrapper's whole
    // life and the other methods use it without a null test.
    const ClClientFileRecord empty;
    _decoder = std::make_unique<ClClientFileRecordSerializer>(record ? *record : empty);
}

FsRestoreUnixObject* FsrUnixObjectOf(FsRestoreObject* object)
{
    return object != nullptr ? object->unixObject() : nullptr;
}

// Only the wrapped object itself: a wrapper inside a wrapper is none.
FsRestoreUnixObject* ProxyClientRestoreWrapper::unixObject()
{
    return dynamic_cast<FsRestoreUnixObject*>(_inner.get());
}

ProxyClientRestoreWrapper::~ProxyClientRestoreWrapper()
{
    _decoder->release();
}

void ProxyClientRestoreWrapper::fail(unsigned long code)
{
    _failed = true;
    // The code is set only while the factory still holds 0, so the first cause of a failure is the
    // one that stays.
    if (_factory && _factory->getErrCode() == 0)
        _factory->setErrCode(code);
}

int ProxyClientRestoreWrapper::writeData(void* data, int length)
{
    if (_failed)
        return 0;
    // A negative length would become a huge size in the cast to size_t below.
    if (length < 0) {
        fail(FSR_ITEM_WRITE_FAILED);
        return 0;
    }
    size_t used = 0;
    const int status = _decoder->deserialize(static_cast<const uint8_t*>(data), static_cast<size_t>(length), used);
    if (status != ClClientFileRecordSerializer::kOk) {
        FSR_LOG(-1, "Failed to deserialize data, bufSize=%d, usedBufSize=%d, fileName=%s, status=%d", length,
                static_cast<int>(used), _inner->getTranslatedPathname().c_str(), status);
        fail(FSR_ITEM_WRITE_FAILED);
        return 0;
    }
    // One write per buffer instead of one per record.
    _gathered.clear();
    ClClientFileRecord record;
    int next;
    while ((next = _decoder->nextRecord(record)) == ClClientFileRecordSerializer::kOk)
        _gathered.insert(_gathered.end(), record.data(), record.data() + record.size());
    // A buffer that completes no record writes nothing and is still a success.
    if (!_gathered.empty() && _inner->writeData(_gathered.data(), static_cast<int>(_gathered.size())) == 0) {
        FSR_LOG(-1, "Failed to write data, record size=%d, fileName=%s", static_cast<int>(_gathered.size()),
                _inner->getTranslatedPathname().c_str());
        // Sets the flag alone and leaves the factory's error code as the wrapped object's write
        // left it.
        _failed = true;
        return 0;
    }
    // The loop ends on any status but kOk, and only this one is the normal end. With any other,
    // the records before the bad one are already written, which is why closeObject has to remove
    // the file.
    if (next == ClClientFileRecordSerializer::kNoRecordLeft)
        return 1;
    FSR_LOG(-1, "Client-file record of [%s] reaches past the item's data, status=%d",
            _inner->getTranslatedPathname().c_str(), next);
    fail(FSR_ITEM_WRITE_FAILED);
    return 0;
}

int ProxyClientRestoreWrapper::closeObject()
{
    if (!_failed && _decoder->pendingBytes() != 0) {
        FSR_LOG(-1, "Data of [%s] ends inside a client-file record (%zu bytes left over)",
                _inner->getTranslatedPathname().c_str(), _decoder->pendingBytes());
        fail(FSR_ITEM_WRITE_FAILED);
    }
    // The wrapped object is closed after a failure too, and before its file is removed.
    const int rc = _inner->closeObject();
    if (!_failed)
        return rc;
    // A file made of part of the records is no restored file.
    if (_inner->removeHalfWrittenFile())
        FSR_LOG(0, "Removed the incomplete file [%s]", _inner->getTranslatedPathname().c_str());
    return 0;
}
