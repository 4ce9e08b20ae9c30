#include "objects/FsrInodeTable.h"

#include "platform/LogWriter.h"

#include <cstdlib>
#include <cstring>
#include <new>

FsrInodeTable::~FsrInodeTable()
{
    if (hash_table == nullptr)
        return;
    for (int i = 0; i < hash_size; ++i) {
        if (hash_table[i] != nullptr) {
            std::free(hash_table[i]->path);
            delete hash_table[i];
        }
    }
    delete[] hash_table;
}

char* FsrInodeTable::find_inode_file(uint64_t inode, uint32_t device, uint32_t mtime, uint64_t size)
{
    FSR_LOG(7, "Finding linked file with parameters => Inode : %llu  , Dev_num : %d , M-Time : %d , FileSize : %llu",
            static_cast<unsigned long long>(inode), static_cast<int>(device), static_cast<int>(mtime),
            static_cast<unsigned long long>(size));
    if (hash_table == nullptr)
        return nullptr;
    const uint64_t home = inode % static_cast<uint64_t>(hash_size);
    uint64_t slot = home;
    do {
        inode_val* e = hash_table[slot];
        if (e == nullptr)
            return nullptr;
        if (e->inode == inode && e->device == device && e->mtime == mtime && e->size == size)
            return e->path;
        slot = (slot + 1) % static_cast<uint64_t>(hash_size);
    } while (slot != home);
    return nullptr;
}

void FsrInodeTable::hash_insert(inode_val* entry)
{
    uint64_t slot = entry->inode % static_cast<uint64_t>(hash_size);
    while (hash_table[slot] != nullptr)
        slot = (slot + 1) % static_cast<uint64_t>(hash_size);
    hash_table[slot] = entry;
}

int FsrInodeTable::add_inode(uint64_t inode, const char* path, uint32_t device, uint32_t mtime, uint64_t size)
{
    FSR_LOG(7, "Adding inode value [ %llu ] to table for file : %s", static_cast<unsigned long long>(inode),
            path ? path : "");
    inode_val* entry = new (std::nothrow) inode_val{inode, device, mtime, size, nullptr};
    if (entry == nullptr)
        return -1;
    entry->path = strdup(path ? path : "");
    if (entry->path == nullptr) {
        delete entry;
        return -1;
    }
    if (hash_table == nullptr || hash_num == hash_size) {
        inode_val** old = hash_table;
        const int oldSize = hash_size;
        if (old == nullptr)
            hash_num = 0;
        const int newSize = 2 * hash_size + 3;
        inode_val** fresh = new (std::nothrow) inode_val*[newSize]();
        if (fresh == nullptr) {
            std::free(entry->path);
            delete entry;
            return -1;
        }
        hash_table = fresh;
        hash_size = newSize;
        if (old != nullptr) {
            for (int i = 0; i < oldSize; ++i) {
                if (old[i] != nullptr)
                    hash_insert(old[i]);
            }
            delete[] old;
        }
    }
    hash_insert(entry);
    ++hash_num;
    return 0;
}
