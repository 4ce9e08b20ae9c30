#pragma once
// The system's user database and the stored form of a user's password.
#include "common/YbError.h"
#include "platform/host/ZBPassword.h"

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

// The passwd record of a user (getpwnam_r into the caller's buffer); null
// when the user does not exist or the buffer is too small.
struct passwd* ZB_getpwnam(const char* name, char* buffer, size_t size, struct passwd* record);

// A user looked up by name or by id.
class ZbPwEnt {
public:
    explicit ZbPwEnt(const std::string& name);
    explicit ZbPwEnt(uid_t uid);

    bool isValid() const { return m_valid; }
    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

    // Success when the password matches the shadow database (crypt(3)).
    // A locked or empty entry never matches.
    CYbError checkPassword(const char* password) const;

private:
    void fill(struct passwd* pw);

    bool m_valid = false;
    std::string m_name;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
};

