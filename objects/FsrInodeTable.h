#pragma once
// Which destination path received the data of each backed-up inode, so that
// later hard links to the same inode are linked to it instead of written
// again. One table per job: a second job starts empty.
//
// The inode numbers come from the backup stream, so they are spread over the
// slots by a hash with a secret of the table's own, and the table grows while
// at most half of its slots are taken: lookups stay short whatever numbers
// the stream chooses.
#include <cstdint>

// What became of the file that the first path of an inode writes: later
// paths are linked to it only once it stands whole at its path.
enum class FsrInodeState : uint8_t {
    Written,  // whole at its path (or not a file written beside its name)
    Writing,  // its item has not ended yet
    Failed,   // its item failed: what stands at its path is not the group's file
    Unread,   // its data could not be read: the next path of the inode writes its own
};

struct inode_val {
    uint64_t inode;
    uint32_t device;
    uint32_t mtime;
    uint64_t size;
    char* path;
    FsrInodeState state = FsrInodeState::Written;
};

class FsrInodeTable {
public:
    FsrInodeTable();
    ~FsrInodeTable();
    FsrInodeTable(const FsrInodeTable&) = delete;
    FsrInodeTable& operator=(const FsrInodeTable&) = delete;

    // The recorded path of the entry equal in all four fields, or null. The
    // path belongs to the table. `state`, when given, receives the entry's.
    char* find_inode_file(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size,
                          FsrInodeState* state = nullptr);
    // Records a new entry (no search for an equal one); 0, or -1 when memory
    // runs out (the table is then as it was).
    int add_inode(uint64_t inode, const char* path, uint32_t device, uint32_t mtime, uint64_t size,
                  FsrInodeState state = FsrInodeState::Written);
    // Sets the state of the entry equal in all four fields; nothing when none is.
    void set_inode_state(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size, FsrInodeState state);
    // Gives the entry equal in all four fields another path and state; 0, or
    // -1 when there is none or memory runs out (the entry is then as it was).
    int set_inode_path(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size, const char* path,
                       FsrInodeState state);

    int size() const { return hash_size; }
    int count() const { return hash_num; }
    // Slots examined by all lookups and insertions so far.
    uint64_t probes() const { return m_probes; }

private:
    inode_val* findEntry(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size);
    void hash_insert(inode_val* entry);
    uint64_t home(uint64_t inode) const;

    inode_val** hash_table = nullptr;
    int hash_size = 22;
    int hash_num = 0;
    uint64_t m_seed;
    uint64_t m_probes = 0;
};
