#include "tools/fsrestore/PasswordCommand.h"

#include "platform/UserAccounts.h"

#include <string.h>

#include <cstdio>
#include <string>

int PasswordCommand()
{
    // One line; the line break is not part of the password.
    std::string clear;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n')
        clear.push_back(static_cast<char>(c));
    if (!clear.empty() && clear.back() == '\r')
        clear.pop_back();
    std::string stored;
    std::string error;
    const bool ok = ZBPassword::encrypt(clear, stored, error);
    explicit_bzero(clear.data(), clear.size());
    if (!ok) {
        std::fprintf(stderr, "fsrestore password: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", stored.c_str());
    return 0;
}
