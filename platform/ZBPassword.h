#pragma once
// Stored passwords.
//
// The form kept in the application-manager records is "b64:" followed by the
// password's bytes in standard base64 (RFC 4648, with padding). It is an
// encoding, not a cipher: a key compiled into the program would protect
// nothing, so the password's protection is the record itself (root-owned,
// mode 0600, refused otherwise; see AppManager.h). Deciphered passwords go
// only into the 0600 client option file and never into a log line.
#include <string>

class ZBPassword {
public:
    explicit ZBPassword(int = 0) {}
    // Writes the password and a terminating NUL into out; *size is the
    // buffer's size on entry and the password's length on return. Returns
    // the length plus one, or 0 for a value not in the stored form, a
    // password holding a NUL, or one that does not fit.
    unsigned long decrypt(const char* stored, char* out, unsigned long* size);
    // The stored form of a password.
    static std::string encrypt(const std::string& password);
};
