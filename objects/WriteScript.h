#pragma once
// The calls that write one small file, written down by its restore object
// on the stream thread and made later by a writer thread.
//
// While an object holds a script, the calls that would change its file
// (open, owner, mode, data, close, times) are appended here instead of made,
// and the object goes on as if each had succeeded; what only reads (the
// examination of an existing destination) is still done at once. A script
// that meets a call it cannot carry is marked unsupported: the caller then
// throws it away unrun and restores the item the plain way.
#include "platform/host/ZbPathScope.h"

#include <boost/container/small_vector.hpp>

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ZbACL {
class Helper;
}

struct FsrWriteScript {
    // Commit, the last step of a whole item: the file takes its name where
    // the open made it beside a file that stood there.
    // Acl sets the file's access ACL through its descriptor.
    enum class Op : uint8_t { Open, Chown, Chmod, Acl, Write, Close, Utimes, Commit };
    struct Step {
        Op op;
        uint32_t a = 0;  // uid, or mode
        uint32_t b = 0;  // gid
        int64_t atime = 0;
        int64_t mtime = 0;
        size_t offset = 0;  // of the step's bytes in `bytes`
        size_t length = 0;
        const char* borrowed = nullptr;  // or the bytes themselves, in `lent`
    };
    // What the object holds as its descriptor meanwhile: no descriptor can
    // have this number, so a call that slipped through fails with EBADF
    // rather than reach another file.
    static constexpr int kHandle = INT_MAX;
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // The file's directory (set with the open step, which is always the
    // first), its name there and its path as the object knows it.
    ZbDirRef dir;
    std::string leaf;
    std::string path;
    // Kept in the script itself: the writer finds them in the lines it was
    // handed rather than in a block of their own.
    boost::container::small_vector<Step, 8> steps;
    std::string bytes;
    // What the Acl step sets; the object holding it leaves it alone until
    // the script has run.
    std::shared_ptr<ZbACL::Helper> acl;
    // Data that outlives the script and stays unchanged until it has run:
    // writes from it are not copied.
    const char* lent = nullptr;
    size_t lentLength = 0;
    bool unsupported = false;
    // Who the writer making the calls is: a file whose later owner is this
    // one is made with its permission bits at once. Unknown by default.
    uid_t creatorUid = static_cast<uid_t>(-1);
    gid_t creatorGid = static_cast<gid_t>(-1);

    // What running it gave: the first step that failed and its errno.
    size_t failedStep = kNone;
    int error = 0;
    ZbOwnFile own;
    int fd = -1;

    void add(Op op) { steps.push_back(Step{op}); }
    void addWrite(const char* data, size_t length);
    // One access ACL a script: a second is not carried.
    void addAcl(std::shared_ptr<ZbACL::Helper> helper);
    // Empty again for another item; what it allocated is kept.
    void reset();
    // Runs the steps in order and stops at the first that fails; 0 when all
    // succeeded, else the errno. On a writer thread: touches nothing but the
    // file and the directory handle.
    int run();
    // The permission bits the open makes the file with: those the script
    // gives it later where the owner it is made with is the one it keeps,
    // so that no one else ever had them; 0600 otherwise.
    mode_t creationMode() const;
    // After a failure, on the stream thread: the descriptor is closed and a
    // file the open made is removed, if it is still the one at the name (or
    // beside it: what stood at the name is left).
    void undo();

    // Called once on each writer thread before it runs scripts: the thread
    // takes a umask of its own, 0, so that a file it makes where
    // ZbDirHandle::makesExactModes holds has the bits it was made with and
    // needs no look after its open. False when the thread keeps the
    // process's umask (its files are then examined).
    static bool enterWriterThread();

private:
    // The owner the open gives the file, where it and the file's mode (its
    // creation mode) are certain.
    bool expectedMade(ZbOwnExpected& out, uint64_t& generation) const;
    // A file made at the name that was never examined: whether the one that
    // stands there is what the whole script left.
    bool standsAsLeft(const struct stat& st) const;
};
