#pragma once
// An item of a job whose destination client restores its own data (IBM i):
// nothing is written here; the item's header, optional header, data and end
// of file go to that client over the session's proxy restore channel.
#include "common/YbError.h"
#include "objects/FsRestoreUnixObject.h"

class ProxyRestore;

class ProxyRestoreFile : public FsRestoreUnixObject {
public:
    // The channel is the session's.
    ProxyRestoreFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory, FqnRestore* session);
    ProxyRestoreFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory, ProxyRestore* channel);
    ~ProxyRestoreFile() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int writeOptHeader(void* data, int length) override;
    int closeObject() override;
    // The item's end never came: the client is told it ended badly.
    void endBadly();

    // Bytes of an optional header before what the client is sent.
    static constexpr int kOptHeaderPrefix = 16;

private:
    void sendItemHeader(KJFileHeader* header);
    // Maps the client's errno to the item's error code.
    void processClientError(const CYbError& result, unsigned long defaultCode);
    bool failed() const { return _result.IsError(); }

    ProxyRestore* _channel = nullptr;
    CYbError _result;
};
