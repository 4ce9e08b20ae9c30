#pragma once
// Plain records of sync restores, shared by the path mapper and the factory.
#include <cstdint>
#include <string>

// One source folder and the destination folder it is restored to.
struct SrcDestMap {
    std::string srcPath;
    std::string destPath;
    SrcDestMap() = default;
    SrcDestMap(const std::string& src, const std::string& dest) : srcPath(src), destPath(dest) {}
};

// Owner recorded by a sync restore for a destination folder.
class UserGroupID {
public:
    UserGroupID() = default;
    UserGroupID(uint32_t uid, uint32_t gid) : m_uid(uid), m_gid(gid) {}
    uint32_t getUID() const { return m_uid; }
    uint32_t getGID() const { return m_gid; }
    void setUID(uint32_t uid) { m_uid = uid; }
    void setGID(uint32_t gid) { m_gid = gid; }
    void set(uint32_t uid, uint32_t gid)
    {
        m_uid = uid;
        m_gid = gid;
    }

private:
    uint32_t m_uid = 0;
    uint32_t m_gid = 0;
};
