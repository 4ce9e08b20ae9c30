// A host process of its own: it takes one job from a controlling side
// (`fsrestore control --socket PATH JOB.json`) on a Unix-domain socket and
// runs the job's session with the engine. The hello exchange is the one
// `fsrestore host` answers (integers big-endian):
//   hello:  "FSRHELLO" | u32 length | job document
//   answer: "FSRANSWR" | u8 accepted | u32 length | sentence
// The settings file names the store and the directories of the job.
#include "platform/messaging/CZbNetwork.h"
#include "session/FqnRestore.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

static bool readAll(int fd, void* buf, size_t n)
{
    for (char* p = static_cast<char*>(buf); n > 0;) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

int main(int argc, char** argv)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (argc != 2 || std::strlen(argv[1]) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "usage: host SOCKET\n");
        return 2;
    }
    std::strcpy(addr.sun_path, argv[1]);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
        std::perror("host: listen");
        return 1;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ::unlink(argv[1]);
    char magic[8];
    uint32_t length = 0;
    if (fd < 0 || !readAll(fd, magic, sizeof magic) || std::memcmp(magic, "FSRHELLO", 8) != 0 ||
        !readAll(fd, &length, sizeof length) || ntohl(length) > 16 * 1024 * 1024) {
        std::fprintf(stderr, "host: no hello from the controlling side\n");
        return 1;
    }
    std::string job(ntohl(length), '\0');
    const char answer[13] = {'F', 'S', 'R', 'A', 'N', 'S', 'W', 'R', 1, 0, 0, 0, 0};
    if (!readAll(fd, job.data(), job.size()) || ::write(fd, answer, sizeof answer) != sizeof answer) {
        std::fprintf(stderr, "host: the controlling side went away\n");
        return 1;
    }

    auto connection = CZbNetwork::fromSocket(fd);
    FqnRestore session;
    char name[] = "host";
    const bool started = session.initialize(connection.get(), name, nullptr);
    if (started)
        session.receiveRestoreMsgs();
    session.finalize();
    const bool ok = started && !session.hasFatalError() && !session.stopReceived();
    connection->shutdown();
    std::printf("host: job %s\n", ok ? "ended" : "FAILED");
    return ok ? 0 : 1;
}
