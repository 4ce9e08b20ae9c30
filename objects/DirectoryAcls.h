#pragma once
// Default ACLs of restored directories, kept until the job has made what it
// restores inside them. Every name made in a directory inherits its default
// ACL: set when the directory's record comes, before its contents, it would
// give each of them entries their backup does not have. The restore end sets
// them, as it sets the directory times: each directory is reopened through
// the scope it was restored through, without following a link, and must
// still be the directory whose access ACL was set.
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ZbPathScope;
namespace ZbACL {
class Helper;
}

class FsrDirectoryAcls {
public:
    struct Entry {
        std::string name;                    // the directory, as its scope reaches it
        std::shared_ptr<ZbPathScope> scope;
        dev_t device = 0;                    // the directory its access ACL went on
        ino_t inode = 0;
        std::shared_ptr<ZbACL::Helper> acl;  // holds the default ACL
        // Set under the restore user's ids, as its access ACL was.
        bool asRestoreUser = false;
        // Its item was counted as restored.
        bool countedRestored = false;
    };
    enum class Outcome {
        Set,
        // The name no longer leads to the directory: a later item of the
        // job, or someone else, put something else there.
        Gone,
        // The ACL could not be set; the helper holds the error.
        Failed,
    };

    // Keeps `entry` in place of what was kept for the same directory (a
    // later archive of the job restored it again); false without memory.
    bool keep(Entry entry);
    // Every entry kept so far, each once; they are no longer kept.
    std::vector<Entry> takeAll();
    size_t pending() const;

    // Sets the default ACL of one entry, with the calling thread's ids.
    static Outcome apply(const Entry& entry);

private:
    mutable std::mutex m_lock;
    // Keyed by scope and name: the directory the entry stands for.
    std::map<std::pair<const ZbPathScope*, std::string>, Entry> m_entries;
};
