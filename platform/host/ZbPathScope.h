#pragma once
// Reaching restored paths through directory descriptors.
//
// ZbPathScope is the destination of one job. Every call resolves the
// directory that holds the path's last component from a descriptor of the
// root and works on that component with an *at call that does not follow a
// link there. A confined scope (out-of-place restores) never passes through
// a symbolic link below its root and refuses paths outside it; an open scope
// (in-place restores), and the way from "/" to a confined scope's root,
// follow a link only when root or the user the job writes as owns it and no
// one else can write the directory that holds it (a merged /usr, say), nor
// any directory above that one (but a sticky one like /tmp, whose entry on
// the way is theirs), and never a link on a FUSE file system or one that
// the job itself restored: a user must not steer a root restore elsewhere
// by turning a directory of theirs into a link, or by moving a directory of
// root's that holds one. Such a walk fails with ELOOP and the scope
// remembers the link it refused.
// Directory descriptors are cached per directory, so
// the cost of a walk is paid once per directory, not per file. Because every
// step is relative to a descriptor, path length is limited only by the
// length of one component.
// The rule for links is platform/host/ZbLinkRule.h's.
#include "platform/host/ZbDirHandle.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Told about every directory a walk creates (its full path).
using ZbDirCreated = std::function<void(const std::string& dir)>;

// How openOwnFile treats a regular file that stands at the name.
enum class ZbOwnMode {
    Keep,      // written in place, its bytes kept (a piece of a larger file)
    Truncate,  // written in place from its start
    // Left as it is: the new file is made in its directory without a name
    // (or beside it under a temporary one) and takes the name only when
    // commitOwnFile is called, so that an item that fails part way costs
    // nothing that stood there, and a name never holds a part of a file.
    Whole,
};

// A file made without a name (O_TMPFILE): the descriptor it is linked by at
// its commit, closed with its last holder (platform/host/ZbOwnFile.cpp).
struct ZbAnonymousFile;

// What a file made at its name is, as its maker knows beforehand.
struct ZbOwnExpected {
    uid_t uid;
    gid_t gid;
    mode_t mode;  // with its type bits
};

// The file a regular-file item writes into, as openOwnFile left it.
struct ZbOwnFile {
    int fd = -1;
    bool created = false;  // this open made the file at the name (O_EXCL)
    dev_t dev = 0;         // identity of a file it made (at the name or beside it)
    ino_t ino = 0;
    // Set while the file is a temporary beside the name it will take (or
    // replace):
    // the directory holding both, the name and the temporary's name. A file
    // made without a name has `anonymous` instead of a temporary's name.
    ZbDirRef dir;
    std::string leaf;
    std::string temp;
    std::shared_ptr<ZbAnonymousFile> anonymous;
    // The named temporary is in the job's journal, for a later job to
    // remove should this one never end it: the record's number, 0 for none.
    uint64_t recorded = 0;
    // Owner and mode the file was made with, as the open examined it (a
    // file this open made only). Each is good for the first change asked
    // after the open and no further: whatever is done to the file later
    // (an ACL, a change of owner) may have moved them.
    bool madeOwnerKnown = false;
    bool madeModeKnown = false;
    // dev and ino hold the file's identity. A file made at the name whose
    // owner and mode the caller knew beforehand is not examined until
    // identifyOwnFile is called.
    bool identified = false;
    uid_t madeUid = 0;
    gid_t madeGid = 0;
    mode_t madeMode = 0;
    bool replacing() const { return !temp.empty() || anonymous != nullptr; }
    // Whether giving the file behind `fd` this owner, or these permission
    // bits, is no change: it is the file this open made and has them. Asked
    // once each.
    bool takeSameOwner(int fd, uid_t uid, gid_t gid)
    {
        const bool same = madeOwnerKnown && fd == this->fd && fd >= 0 && uid == madeUid && gid == madeGid;
        madeOwnerKnown = false;
        return same;
    }
    bool takeSameMode(int fd, mode_t mode)
    {
        const bool same = madeModeKnown && fd == this->fd && fd >= 0 && (mode & 07777) == (madeMode & 07777);
        madeModeKnown = false;
        return same;
    }
};

class ZbPathScope {
public:
    ZbPathScope(const std::string& root, bool confined);
    ~ZbPathScope();
    ZbPathScope(const ZbPathScope&) = delete;
    ZbPathScope& operator=(const ZbPathScope&) = delete;

    const std::string& root() const { return m_root; }
    bool confined() const { return m_confined; }

    // Splits `path` into clean components ("." and empty ones dropped);
    // false with errno EXDEV for ".." or, in a confined scope, a path outside
    // the root. Confined scopes give the components below the root.
    bool components(const std::string& path, std::vector<std::string>& out) const;

    // The directory `dir`; null with errno set. With `create`, missing
    // directories are made with mode 0700 and reported.
    ZbDirRef openDir(const std::string& dir, bool create = false, const ZbDirCreated& created = {});
    // Whether openDir(dir) would answer with the directory of the previous
    // call without a look: the caller may then skip making sure of it.
    bool holdsLastParent(std::string_view dir) const;
    // The directory that holds `path`'s last component, which goes to `leaf`.
    ZbDirRef parentOf(const std::string& path, std::string& leaf, bool create = false,
                      const ZbDirCreated& created = {});

    // Path calls; 0 (or a descriptor) on success, -1 with errno on failure.
    int lstat(const std::string& path, struct stat* st);
    // O_NOFOLLOW and O_CLOEXEC are always added.
    int open(const std::string& path, int flags, mode_t mode = 0);
    // Opens `path` for writing as a file of the caller's own, mode 0600 when
    // made: created with O_EXCL where nothing stands; a regular file with a
    // single link is used in place (truncated unless `truncate` is false);
    // anything else (a FIFO, a socket, a device node, a link) is never
    // opened for writing but removed and created anew; a directory fails the
    // open (EISDIR). A regular file with more links, which would change a
    // file elsewhere, is replaced too when `truncate` is set; otherwise (its
    // bytes are needed) the open fails with EMLINK. `extraFlags` are added
    // to the open (O_DSYNC). The descriptor also goes to out.fd; -1 with
    // errno on failure (ENOENT when the parent is missing).
    int openOwnFile(const std::string& path, bool truncate, ZbOwnFile& out, int extraFlags = 0);
    // The same on the directory that holds the name.
    static int openOwnFileAt(ZbDirHandle& dir, const std::string& leaf, bool truncate, ZbOwnFile& out,
                             int extraFlags = 0);
    // The forms that name the mode. With ZbOwnMode::Whole, nothing that
    // stands at the name (but a directory, EISDIR) is opened or removed: the
    // file is made without a name in the same directory (O_TMPFILE), or,
    // where the file system refuses that, O_EXCL beside it under a
    // temporary name recorded in the job's journal (out.replacing()); the
    // caller ends it with commitOwnFile or discardOwnFile. So too where
    // nothing stands (out.created): the commit then gives the file its name
    // in one step, so that a crash leaves no part of it at the name.
    int openOwnFile(const std::string& path, ZbOwnMode mode, ZbOwnFile& out, int extraFlags = 0);
    // `createMode`: the permission bits a file this open makes is made with;
    // more than 0600 only where the file already has the owner it keeps.
    // `expected`: the owner and mode a file made at the name gets, where the
    // caller knows them (ZbDirHandle::makesExactModes); such a file is not
    // examined after its open.
    static int openOwnFileAt(const ZbDirRef& dir, const std::string& leaf, ZbOwnMode mode, ZbOwnFile& out,
                             int extraFlags = 0, mode_t createMode = 0600, const ZbOwnExpected* expected = nullptr);
    // Examines the open file of `own` for its identity (and what it was
    // made with, if nothing was changed yet); 0, or -1 with errno.
    static int identifyOwnFile(ZbOwnFile& own);
    // The temporary takes the name, replacing what stands there (0; nothing
    // to do when the open was not replacing). A file without a name where
    // nothing stands is linked at the name at once; any other gets a
    // temporary name, recorded in the job's journal before it is given, and
    // is renamed over the name. On failure (-1, errno) the temporary is
    // removed and what stood at the name is left.
    static int commitOwnFile(ZbOwnFile& own);
    // The temporary is removed, if it is still the file the open made; what
    // stands at the name is left. Nothing to do when not replacing.
    static void discardOwnFile(ZbOwnFile& own);
    // Times of the temporary, set through its directory or its descriptor
    // (0, or -1 with errno).
    static int ownFileTimes(const ZbOwnFile& own, int64_t atime, int64_t mtime);
    // A file made without a name gets a temporary one beside the name it
    // replaces, as a file system without O_TMPFILE would have given it,
    // recorded in the job's journal first (0; nothing to do for a named
    // one; -1 with errno).
    static int nameOwnFile(ZbOwnFile& own);
    // Seam for tests: O_TMPFILE is refused as a file system without it
    // refuses it, so that files are made under named temporaries.
    static void refuseAnonymousFiles(bool refuse);
    // Whether `leaf` has the form of the temporary names given beside a
    // name (".<name>.fsr" and twelve hexadecimal digits): the only names a
    // later job removes for one that died.
    static bool isTemporaryName(const std::string& leaf);
    // `path` becomes a hard link of `existing`, in place of what stands
    // there (not a directory, EISDIR): the link is made under a temporary
    // name beside it and renamed over it, so that what stood is kept when
    // no link can be made; the temporary name is recorded in the job's
    // journal before it is given. 0, or -1 with errno.
    int linkOver(const std::string& existing, const std::string& path);
    // `path` becomes a symbolic link to `target` in place of what stands
    // there (not a directory, EISDIR), the same way: made beside under a
    // recorded temporary name and renamed over it, so that the name holds
    // what stood or the new link at every moment. 0, or -1 with errno.
    int symlinkOver(const std::string& target, const std::string& path);
    int mkdirs(const std::string& dir, const ZbDirCreated& created = {});
    int chmod(const std::string& path, mode_t mode);
    int chown(const std::string& path, uid_t uid, gid_t gid);
    int utimes(const std::string& path, int64_t atime, int64_t mtime);
    int unlink(const std::string& path);
    int rmdir(const std::string& path);
    // Removes a file or a whole directory tree without following links.
    int removeTree(const std::string& path);
    int symlink(const std::string& target, const std::string& path);
    int link(const std::string& existing, const std::string& path);
    int mknod(const std::string& path, mode_t mode, dev_t dev);
    // With noReplace an existing `to` is never replaced (EEXIST).
    int rename(const std::string& from, const std::string& to, bool noReplace);
    bool exists(const std::string& path);

    // A symbolic link this job made: an open scope never walks through it.
    void noteRestoredLink(const std::string& path);
    // The link that a walk towards `path` refused, as the full path where
    // the walk met it; "" when none was refused on its way.
    std::string refusedLinkOn(const std::string& path) const;
    // Whether the directory `dir` is reached from "/" without a link that
    // the rule refuses to `writer` (the user the job writes as); missing
    // levels are no refusal. False with the refused link in `link`.
    static bool reachableFromRoot(const std::string& dir, uid_t writer, std::string& link);
    // Drops cached descriptors of `dir` and everything below it.
    void forget(const std::string& dir);
    size_t cachedDirectories() const;

private:
    ZbDirRef rootHandle();
    // Directories it makes go to `created`, to be told after the lock is released.
    ZbDirRef walk(const std::vector<std::string>& comps, size_t count, bool create, std::vector<std::string>* created);
    void tellCreated(const std::vector<std::string>& made, const ZbDirCreated& created);
    std::string keyOf(const std::vector<std::string>& comps, size_t count) const;
    bool throughRestoredLink(const std::vector<std::string>& comps, size_t count) const;
    void cachePut(const std::string& key, const ZbDirRef& ref);
    int removeTreeAt(int dirfd, const std::string& name, int depth);
    void dropLastParent();
    // The directory of a recent call when it is `dir`; null otherwise.
    ZbDirRef lastParentFor(std::string_view dir) const;
    // Under m_lock: the remembered directory whose text is `dir`, now the
    // latest; null when neither is.
    const ZbDirRef* rememberedParentLocked(std::string_view dir) const;
    // Under m_lock: `dir` is the latest, the one before it the other.
    void rememberParentLocked(std::string_view text, const ZbDirRef& dir);
    void noteRefusedLink(const std::string& key, const std::string& link);

    std::string m_root;
    std::vector<std::string> m_rootComps;
    bool m_confined;
    mutable std::mutex m_lock;
    ZbDirRef m_rootRef;
    std::map<std::string, ZbDirRef> m_cache;
    std::set<std::string> m_restoredLinks;
    // Cache key of the walk that met a refused link -> that link ("" is the
    // root); small, and started over when it fills.
    std::map<std::string, std::string> m_refusedLinks;
    // The directories of the latest two parentOf calls of different texts,
    // the latest first, and the path text before their last slash: a
    // directory's own item and the items inside it take turns. Dropped
    // whenever cached descriptors are.
    struct LastParent {
        ZbDirRef dir;
        std::string text;
    };
    mutable LastParent m_lastParents[2];
};
