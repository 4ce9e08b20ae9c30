#pragma once
// Where a replayed delete may remove something. Delete entries come from
// the controlling peer; their destinations are checked here before anything
// is touched.
#include <string>
#include <vector>

class FqnRestore;
class FsRestoreObjectsFactory;

// The roots of the job: the mapped destination folders of a sync restore,
// else the destination of an out-of-place restore or the source paths of an
// in-place restore. Roots that are empty or not absolute are left out.
std::vector<std::string> FsrSeekDeleteRoots(FsRestoreObjectsFactory* factory, FqnRestore* session);

// Null when `dest` lies strictly below one of `roots` (whole components),
// with that root, cleaned, in `root`; otherwise why it is refused: empty,
// not absolute, a ".." component, a root itself, outside every root.
const char* FsrSeekDeleteRefusal(const std::string& dest, const std::vector<std::string>& roots, std::string& root);

// The two absolute paths name the same place once empty and "." components
// are dropped.
bool FsrSameCleanPath(const std::string& a, const std::string& b);
