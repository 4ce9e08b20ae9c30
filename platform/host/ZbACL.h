#pragma once
// ACLs in the portable format of the backup stream, applied with libacl.
//
// Format (text):
//   FSRACL1\n
//   access=<entries>\n
//   default=<entries>\n      (directories with a default ACL only)
// <entries> is libacl's text form with numeric ids, entries separated by ','.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ZbACL {

class Helper {
public:
    // Option bits of the class-wide option set.
    enum : unsigned {
        OPT_LABEL_CHECK_OFF = 0x1,
        OPT_ACCESS_ONLY = 0x8, // default ACLs are not set
    };

    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // A new helper; 0x13 for file-system ACLs, 0x11 for Hadoop restores.
    static std::shared_ptr<Helper> getInstance(int type);
    // Whether this system can store ACLs (tests may turn it off).
    static bool isAclSupported();
    static void setAclSupportedForTesting(bool supported);
    static unsigned GetOptions();
    static void SetOptions(unsigned options);

    // Loads the portable text; 0 on success, otherwise an error number
    // (EINVAL for a payload that is not in the format or does not parse).
    int fromNetworkBuffer(const void* data, size_t length, uint64_t flags);
    // The portable text of an ACL of a descriptor (and its default ACL for a
    // directory); empty when the file has no extended ACL.
    static std::string toNetworkText(int fd, bool isDirectory);

    int getLastErrno() const { return m_lastErrno; }
    // Records a failure met before the helper could be asked (the item
    // could not be reached).
    void noteFailure(int error) { m_lastErrno = error; m_lastText.clear(); }
    std::string getLastError() const;
    int getType() const { return m_type; }
    bool hasDefault() const { return m_default != nullptr; }

    bool canSetByDescriptor() const { return true; }
    // Applies the ACL to an open descriptor (any open mode, O_PATH included);
    // the default ACL only when `isDirectory` and `withDefault`. 0 or -1
    // (last error set).
    int setByDescriptor(int fd, bool isDirectory, bool withDefault = true);
    // Whether a directory given this ACL gets a default ACL from it.
    bool setsDefault() const { return m_default != nullptr && (GetOptions() & OPT_ACCESS_ONLY) == 0; }
    // Applies the default ACL alone to a directory's descriptor (nothing to
    // do when there is none). 0 or -1 (last error set).
    int setDefaultByDescriptor(int fd);
    int setByDescriptorPostData(int fd, bool isDirectory) { return setByDescriptor(fd, isDirectory); }
    // Links carry no ACL on this system: nothing is done for them.
    int setOnLink() { m_lastErrno = 0; return 0; }
    // The ACL is applied again after the data: a late mode change rewrites
    // the mask of an extended ACL.
    bool mustApplyAfterData() const { return isExtended() == 1; }
    // 0 when the last failure is only a partial success (the file system
    // keeps no ACLs); non-zero for a real error.
    int isFailureAnError() const;
    // 1 when the access ACL has entries beyond owner, group and others.
    int isExtended() const;
    // Reads one extended attribute of an open descriptor (or, with fd -1,
    // of a path without following a link); negative when absent.
    long getXattr(int fd, const std::string& path, const char* name, void* buffer, size_t size);

private:
    explicit Helper(int type) : m_type(type) {}
    void release();

    int m_type;
    void* m_access = nullptr;  // acl_t
    void* m_default = nullptr; // acl_t
    int m_lastErrno = 0;
    std::string m_lastText;
};

}  // namespace ZbACL
