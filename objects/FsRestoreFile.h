#pragma once
// Restore object of an ordinary regular file: the deny list, transparent HSM
// access, the impersonated-user pre-check, the AppleDouble side file, the
// ancestor fix-up at open; HSM stub completion and the staging rename at
// close.
#include "objects/FsRestoreUnixObject.h"

class FsRestoreFile : public FsRestoreUnixObject {
public:
    FsRestoreFile(KJFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    ~FsRestoreFile() override;

    int openObject() override;
    int closeObject() override;

    // True when the destination is one of the system's deny-list files.
    static bool IsDenyListFile(const std::string& path);
    // The mode the ancestors a job created get from a file's mode: the
    // file's permission bits with owner and group execute added, never
    // writable by others.
    static uint32_t AncestorMode(uint64_t fileMode);

private:
    // closeObject's steps, before what became of the item is settled.
    int closeSteps();
    // The open failed after the file was opened: the close that follows
    // must not put a staging file in place of the final name.
    bool _openFailed = false;
};
