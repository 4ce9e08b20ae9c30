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

struct inode_val {
    uint64_t inode;
    uint32_t device;
    uint32_t mtime;
    uint64_t size;
    char* path;
};

class FsrInodeTable {
public:
    FsrInodeTable();
    ~FsrInodeTable();
    FsrInodeTable(const FsrInodeTable&) = delete;
    FsrInodeTable& operator=(const FsrInodeTable&) = delete;

    // The recorded path of the entry equal in all four fields, or null. The
    // path belongs to the table.
    char* find_inode_file(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size);
    // Records a new entry (no search for an equal one); 0, or -1 when memory
    // runs out (the table is then as it was).
    int add_inode(uint64_t inode, const char* path, uint32_t device, uint32_t mtime, uint64_t size);

    int size() const { return hash_size; }
    int count() const { return hash_num; }
    // Slots examined by all lookups and insertions so far.
    uint64_t probes() const { return m_probes; }

private:
    void hash_insert(inode_val* entry);
    uint64_t home(uint64_t inode) const;

    inode_val** hash_table = nullptr;
    int hash_size = 22;
    int hash_num = 0;
    uint64_t m_seed;
    uint64_t m_probes = 0;
};
