#pragma once
// The files of this folder's stores. A writer that replaces a file whole
// writes it beside its name, under a name of its own, and renames it into
// place (FsrCreateTemporaryBeside; writers elsewhere use it too).
// FsrStoreFiles holds what the archive store's own files (ArchiveStore,
// ArchiveFile, ArchiveRestoreHead) share; nothing outside them uses it.
#include "common/YbError.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

struct ArchiveIndexEntry;

// Creates a new file beside path, under a name of its own
// ("<path>.tmp.<pid>.<n>"), with O_CREAT | O_EXCL | O_NOFOLLOW and the given
// mode: nothing standing at a temporary name is ever followed, truncated or
// shared with another writer. The descriptor, or -1 with errno set.
int FsrCreateTemporaryBeside(const std::string& path, mode_t mode, std::string& tmpPath);

namespace FsrStoreFiles {

// What one read of an archive file or of an index takes at once.
constexpr size_t kReadWindow = 1024 * 1024;

// Opens a file of the store for reading: never blocks on a FIFO standing at
// its name, and refuses anything but a regular file. -1 with errno set.
int openStoreFile(const std::string& path);

// The entries of the index file at path, one at a time (see
// ArchiveStore::scanIndex); the restore head reads its archive's item
// starts with it.
CYbError scanIndexFile(const std::string& path, const std::function<void(ArchiveIndexEntry&)>& visit);

}  // namespace FsrStoreFiles
