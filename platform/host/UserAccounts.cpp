/*
 * Looks up a user in the passwd database and checks a password against the user's shadow entry.
 * Both ZbPwEnt constructors hand what they found to fill, which copies the name and ids, because
 * the record points into a buffer that ends with the constructor. A lookup without a result leaves
 * the object invalid, and checkPassword then refuses before it reads the shadow database.
 */
#include "platform/host/UserAccounts.h"

#include "platform/host/ThreadIds.h"
#include "platform/records/ZBPlatformInfo.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>


struct passwd* ZB_getpwnam(const char* name, char* buffer, size_t size, struct passwd* record)
{
    struct passwd* found = nullptr;
    // For an unknown name getpwnam_r can return 0 and leave found null, so the null result covers
    // that case as well as an error.
    if (name == nullptr || *name == '\0' || getpwnam_r(name, record, buffer, size, &found) != 0)
        return nullptr;
    return found;
}

ZbPwEnt::ZbPwEnt(const std::string& name)
{
    struct passwd pw;
    std::vector<char> buffer(4144);
    fill(ZB_getpwnam(name.c_str(), buffer.data(), buffer.size(), &pw));
}

ZbPwEnt::ZbPwEnt(uid_t uid)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(4144);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0)
        found = nullptr;
    fill(found);
}

void ZbPwEnt::fill(struct passwd* pw)
{
    if (pw == nullptr)
        return;
    m_valid = true;
    m_name = pw->pw_name;
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
}

CYbError ZbPwEnt::checkPassword(const char* password) const
{
    if (!m_valid)
        return FXErrorUtil::ErrorInt(FXLOC, -1, "no such user");
    if (password == nullptr || *password == '\0')
        return FXErrorUtil::ErrorInt(FXLOC, -1, "empty password for user [%s]", m_name.c_str());
    struct spwd sp;
    struct spwd* found = nullptr;
    std::vector<char> buffer(4144);
    if (getspnam_r(m_name.c_str(), &sp, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : ENOENT, "no shadow entry for user [%s]", m_name.c_str());
    // The hash is copied first because sp_pwdp points into the buffer that is wiped next.
    const std::string hash = found->sp_pwdp ? found->sp_pwdp : "";
    explicit_bzero(buffer.data(), buffer.size());
    if (hash.empty() || hash[0] == '!' || hash[0] == '*')
        return FXErrorUtil::ErrorInt(FXLOC, -1, "the account of user [%s] is locked", m_name.c_str());
    auto data = std::make_unique<struct crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* result = crypt_r(password, hash.c_str(), data.get());
    // crypt_r can report a failure as null or as a string that starts with '*'. The length test
    // keeps the loop below within both strings.
    bool match = result != nullptr && result[0] != '*' && std::strlen(result) == hash.size();
    if (match) {
        // Differences are collected over the whole hash, so the time taken does not tell how many
        // leading characters agreed.
        unsigned char diff = 0;
        for (size_t i = 0; i < hash.size(); ++i)
            diff |= static_cast<unsigned char>(result[i] ^ hash[i]);
        match = diff == 0;
    }
    explicit_bzero(data.get(), sizeof *data);
    if (!match)
        return FXErrorUtil::ErrorInt(FXLOC, -1, "password verification failed for user [%s]", m_name.c_str());
    return CYbError::Success();
}

