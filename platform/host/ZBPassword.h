#pragma once
// Stored passwords (restore-as-user jobs, database instance records).
#include <cstddef>
#include <string>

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
