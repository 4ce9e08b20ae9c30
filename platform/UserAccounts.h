#pragma once
// The system's user database and the stored form of a user's password.
#include "common/YbError.h"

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

// Stored passwords: "ZBP1:" and the base64 of a 12-byte nonce, the
// AES-256-GCM cipher text and its 16-byte tag. The key is 32 random bytes in
// "<base>/keys/password.key", a 0600 file of the process's own user in a
// 0700 directory, made by the first encryption.
class ZBPassword {
public:
    // Writes the clear text and its terminator into out (size in *length
    // on entry, text length on success). 0 on success; -1 for a text that is
    // not in the format, a key that cannot be read or is open to others, a
    // failed authentication, or a clear text that does not fit. On failure
    // out holds an empty text.
    static int decrypt(const char* stored, char* out, size_t* length);
    // The stored form of a clear text; false (with the reason) when the key
    // cannot be made or read.
    static bool encrypt(const std::string& clear, std::string& stored, std::string& error);

    // Longest clear text accepted.
    static constexpr size_t kMaxClearLength = 128;

    static std::string keyPath();
};
