#pragma once
// Programs and libraries that the process runs or loads as root from a path
// a setting or a record names ("[AutoMount] sMountProgram", "[MediaManager]
// sClientLibrary", a database server's client programs). Such a file is
// trusted only when nobody but root can change what the path leads to:
//
// - the path is absolute; it is walked element by element from "/", every
//   element opened without following links;
// - every directory on the way belongs to root and cannot be written by
//   group or others. A directory further up may be one everyone writes
//   with the sticky bit (/tmp): the entry on the path below it is root's,
//   and only its owner may replace it. The file's own directory never may;
// - a link on the way belongs to root and stands in such a directory; it is
//   followed, its target walked by the same rules (at most 40 links);
// - the file is a regular file of root's that group and others cannot
//   write. (Whether it can be run is its caller's question.)
//
// The answer is a descriptor of the very file checked (O_PATH), so that a
// caller can run or load that inode and not whatever stands at the path
// later.
#include <sys/types.h>

#include <string>

namespace ZbTrustedFile {

// A settings file is believed by the same rules: what root reads to decide
// where it writes is the machine's, not a user's.
enum class Kind { Program, Library, Settings };

// The checked file's descriptor (O_PATH, close-on-exec); -1 with the reason,
// naming the element at fault, in why.
int open(const std::string& path, Kind kind, std::string& why);

// Whether the file may be used; the same checks, no descriptor kept.
bool check(const std::string& path, Kind kind, std::string& why);

// A file that root writes into for a job, such as a virtual machine's disk
// image, walked by the same rules with three differences: the account
// `alsoTrusted` (a hypervisor's, named by a setting; 0 for none) may own
// the directories, links and file as root may; the file's own name is never
// a link; and it must be a regular file that neither its group nor others
// can write. Nothing is opened for reading or writing on the way: the
// answer is an O_PATH descriptor, -1 with the reason in why, which names
// the file by `noun` ("image").
int openOwnedFile(const std::string& path, const char* noun, uid_t alsoTrusted, std::string& why);

// A directory root keeps its own records in (the engine's base, job
// results, log and agent directories), walked by the same rules; the
// directory itself must be root's and closed to group and others (a
// directory everyone writes, even under the sticky bit, is not one of
// ours). With makeMode non-zero, each missing element is made (mkdirat on
// the descriptor of the directory already checked, with that mode) and
// then checked like any other. The answer is an O_PATH descriptor of the
// directory, -1 with the reason in why and the failing call's error (0 for
// a refusal) in *error when given: ENOENT there means only that something
// on the way does not exist yet.
int openDirectory(const std::string& path, mode_t makeMode, std::string& why, int* error = nullptr);

// Loads the library at `path` (dlopen with `flags`) from the very file the
// checks passed, through its descriptor, never by its path again: what
// stands at the path by then is not what is loaded. The handle, or null
// with the reason (the checks' or the loader's) in why. A file once loaded
// stays loaded until the process ends (a caller's dlclose is still due).
void* load(const std::string& path, int flags, std::string& why);

}  // namespace ZbTrustedFile
