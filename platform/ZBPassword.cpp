/*
 * Converts passwords to and from their stored text, a prefix followed by padded base64. One
 * direction packs three bytes into four characters; the other checks the prefix, decodes the rest
 * strictly and copies the result to the caller's buffer only after the last check has passed. No
 * state is kept between calls.
 */
#include "platform/ZBPassword.h"

#include <cstring>

namespace {

constexpr char kPrefix[] = "b64:";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c)
{
    // strchr also finds the terminating NUL, so without this test a NUL would get the index 64
    // instead of -1.
    const char* p = c != '\0' ? std::strchr(kAlphabet, c) : nullptr;
    return p == nullptr ? -1 : static_cast<int>(p - kAlphabet);
}

bool decode(const char* text, std::string& out)
{
    const size_t n = std::strlen(text);
    if (n % 4 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < n; i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            if (text[i + k] == '=') {
                // Padding only at the end of the last group.
                if (i + 4 != n || k < 2)
                    return false;
                v[k] = 0;
                ++pad;
            } else {
                if (pad != 0)
                    return false;
                v[k] = value(text[i + k]);
                if (v[k] < 0)
                    return false;
            }
        }
        // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, hence the bytes 77, 97
        // and 110.
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        // One '=' drops the third byte and two drop the second as well: "TQ==" is the single byte
        // 77.
        if (pad < 2)
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (pad < 1)
            out.push_back(static_cast<char>(bits & 0xFF));
    }
    return true;
}

}  // namespace

unsigned long ZBPassword::decrypt(const char* stored, char* out, unsigned long* size)
{
    if (stored == nullptr || out == nullptr || size == nullptr || *size == 0)
        return 0;
    if (std::strncmp(stored, kPrefix, sizeof kPrefix - 1) != 0)
        return 0;
    std::string plain;
    if (!decode(stored + sizeof kPrefix - 1, plain))
        return 0;
    // The extra byte is for the terminator: an 8-character password needs a buffer of 9.
    if (plain.find('\0') != std::string::npos || plain.size() + 1 > *size)
        return 0;
    std::memcpy(out, plain.c_str(), plain.size() + 1);
    *size = plain.size();
    return plain.size() + 1;
}

std::string ZBPassword::encrypt(const std::string& password)
{
    std::string out = kPrefix;
    size_t i = 0;
    for (; i + 3 <= password.size(); i += 3) {
        const unsigned bits = (static_cast<unsigned char>(password[i]) << 16) |
                              (static_cast<unsigned char>(password[i + 1]) << 8) |
                              static_cast<unsigned char>(password[i + 2]);
        out += kAlphabet[(bits >> 18) & 63];
        out += kAlphabet[(bits >> 12) & 63];
        out += kAlphabet[(bits >> 6) & 63];
        out += kAlphabet[bits & 63];
    }
    const size_t rest = password.size() - i;
    if (rest > 0) {
        // One byte left over gives two characters and "==", two give three characters and "="; the
        // unfilled low bits stay zero.
        unsigned bits = static_cast<unsigned char>(password[i]) << 16;
        if (rest == 2)
            bits |= static_cast<unsigned char>(password[i + 1]) << 8;
        out += kAlphabet[(bits >> 18) & 63];
        out += kAlphabet[(bits >> 12) & 63];
        out += rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}
