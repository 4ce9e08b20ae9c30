/*
 * Turns a password into storable text with AES-256-GCM under a key kept in a file, and turns that
 * text back. The text is a prefix followed by the base64 of nonce, ciphertext and tag in that
 * order, a layout encrypt and decrypt have to agree on. encrypt makes the key file when there is
 * none, while decrypt only reads it, so a stored password can be read only as long as its key
 * stays in place.
 */
#include "platform/host/ZBPassword.h"

#include "platform/host/ThreadIds.h"
#include "platform/records/ZBPlatformInfo.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr const char* kPrefix = "ZBP1:";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Clears its bytes when it goes out of scope, on early returns too; a plain memset just before the
// memory is freed could be optimized away. Keep the size fixed after construction: growing the
// vector would leave the old bytes behind in freed memory.
struct Wiped {
    std::vector<unsigned char> bytes;
    explicit Wiped(size_t n) : bytes(n) {}
    ~Wiped() { explicit_bzero(bytes.data(), bytes.size()); }
};

// The key: a regular file of the process's user, closed to everyone else.
bool readKey(Wiped& key, std::string& error)
{
    const int fd = ::open(ZBPassword::keyPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "the password key cannot be opened: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat st;
    // The checks use the open descriptor, so they concern the very file that is read below. The
    // mask refuses any right of group or others: 0640 leaves 040, while 0600 leaves 0.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ZbThreadIds::processIds().uid &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeySize);
    if (!ok)
        error = "the password key is not a 0600 file of the process's user";
    else if (::read(fd, key.bytes.data(), kKeySize) != static_cast<ssize_t>(kKeySize)) {
        error = "the password key cannot be read";
        ok = false;
    }
    ::close(fd);
    return ok;
}

bool makeKey(std::string& error)
{
    const std::string path = ZBPassword::keyPath();
    const std::string dir = path.substr(0, path.find_last_of('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // mkdir accepts a directory that already exists, so owner and mode are checked here in either
    // case. With lstat a symbolic link fails the directory test.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ZbThreadIds::processIds().uid ||
        (st.st_mode & 077) != 0) {
        error = dir + " is not a directory of the process's user closed to others";
        return false;
    }
    Wiped key(kKeySize);
    if (RAND_bytes(key.bytes.data(), kKeySize) != 1) {
        error = "no random bytes for the key";
        return false;
    }
    // O_EXCL keeps an existing key from being overwritten, which would make the passwords stored
    // under it unreadable. If another process was faster, encrypt goes on to read that process's
    // key.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return true;  // made by another process meanwhile
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = ::write(fd, key.bytes.data(), kKeySize) == static_cast<ssize_t>(kKeySize);
    ::close(fd);
    // A key file cut short is removed: readKey would refuse it for its size, and its presence
    // would keep a new one from being made.
    if (!ok) {
        ::unlink(path.c_str());
        error = "cannot write " + path;
    }
    return ok;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string ZBPassword::keyPath()
{
    return ZBPI_Base::getBaseDirectory() + "/keys/password.key";
}

int ZBPassword::decrypt(const char* stored, char* out, size_t* length)
{
    if (out == nullptr || length == nullptr || *length == 0)
        return -1;
    // On entry length is the size of out, on success the password's length without the terminator.
    // Failures from here on leave an empty string and length 0.
    const size_t capacity = *length;
    out[0] = '\0';
    *length = 0;
    const size_t prefix = std::strlen(kPrefix);
    if (stored == nullptr || std::strncmp(stored, kPrefix, prefix) != 0)
        return -1;
    const std::string text(stored + prefix);
    // Padded base64 comes in groups of four characters.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096)
        return -1;
    Wiped raw(text.size());
    int n = EVP_DecodeBlock(raw.bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return -1;
    // The decoder counts the padding bytes as data.
    if (text.size() >= 1 && text[text.size() - 1] == '=')
        --n;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --n;
    if (n < static_cast<int>(kNonceSize + kTagSize))
        return -1;
    // A password of 6 bytes is stored as 34 bytes, or 48 characters ending in "==". The decoder
    // reports 36, the padding brings it to 34, and 34 - 12 - 16 gives 6. The check above keeps
    // this subtraction from wrapping.
    const size_t cipherLen = static_cast<size_t>(n) - kNonceSize - kTagSize;
    if (cipherLen + 1 > capacity)
        return -1;
    Wiped key(kKeySize);
    std::string error;
    if (!readKey(key, error))
        return -1;
    const unsigned char* nonce = raw.bytes.data();
    const unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = raw.bytes.data() + kNonceSize + cipherLen;
    Wiped clear(cipherLen + 1);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int finalLen = 0;
    // The tag has to be set before the final call, which fails when text or key do not match it.
    // The clear bytes reach the caller only after that.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), clear.bytes.data(), &len, cipher, static_cast<int>(cipherLen)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), clear.bytes.data() + len, &finalLen) == 1;
    const size_t total = static_cast<size_t>(len + finalLen);
    // A zero byte inside the password would make the C string in out shorter than the length
    // reported.
    if (!ok || total != cipherLen || std::memchr(clear.bytes.data(), '\0', total) != nullptr)
        return -1;
    std::memcpy(out, clear.bytes.data(), total);
    out[total] = '\0';
    *length = total;
    return 0;
}

bool ZBPassword::encrypt(const std::string& clear, std::string& stored, std::string& error)
{
    if (clear.empty() || clear.size() > kMaxClearLength || clear.find('\0') != std::string::npos) {
        error = "a password must have 1 to " + std::to_string(kMaxClearLength) + " characters";
        return false;
    }
    Wiped key(kKeySize);
    if (::access(keyPath().c_str(), F_OK) != 0 && !makeKey(error))
        return false;
    if (!readKey(key, error))
        return false;
    Wiped raw(kNonceSize + clear.size() + kTagSize);
    // Each password gets a fresh nonce, as GCM loses its protection when a nonce repeats under one
    // key. The same password therefore gives different text each time.
    if (RAND_bytes(raw.bytes.data(), kNonceSize) != 1) {
        error = "no random bytes for the nonce";
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int finalLen = 0;
    unsigned char* cipher = raw.bytes.data() + kNonceSize;
    // GCM ciphertext is as long as the clear text, so the tag goes at cipher + clear.size(). It
    // can be fetched only after the final call.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), raw.bytes.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &finalLen) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipher + clear.size()) == 1;
    if (!ok) {
        error = "the cipher failed";
        return false;
    }
    // Four characters for each started group of three bytes, and one for the terminator
    // EVP_EncodeBlock writes: 34 bytes need 4 * 12 + 1 = 49. The call returns 48, and the resize
    // drops the terminator.
    std::string encoded(4 * ((raw.bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), raw.bytes.data(),
                                  static_cast<int>(raw.bytes.size()));
    encoded.resize(static_cast<size_t>(n));
    stored = kPrefix + encoded;
    return true;
}
