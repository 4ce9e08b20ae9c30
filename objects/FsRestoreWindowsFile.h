#pragma once
// Restore object of a regular file backed up on Windows: its data buffers
// carry backup streams, whose file data is written and whose stub data is
// collected by an embedded WinStreamRestore. Windows owners and permissions
// mean nothing here: the file belongs to root with fixed permissions.
#include "objects/FsRestoreFile.h"
#include "objects/WinStreamParser.h"

class FsRestoreWindowsFile : public FsRestoreFile {
public:
    FsRestoreWindowsFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreWindowsFile() override;

    int openObject() override;
    int writeData(void* data, int length) override;
    int closeObject() override;

    const WinStreamRestore& restorer() const { return _restorer; }

private:
    WinStreamRestore _restorer;
    // The item already failed in its data: its close adds no error of its own.
    bool _streamFailed = false;
};
