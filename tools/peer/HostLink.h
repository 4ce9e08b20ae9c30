#pragma once
// The connection between `fsrestore host` and `fsrestore control`: a
// Unix-domain socket in a directory that only its user can enter, whose two
// ends check each other's user (SO_PEERCRED), and a first exchange before
// the session's messages in which the controlling side hands over its job
// and the host accepts it or says why not.
//
// Wire form of the exchange (integers big-endian):
//   hello:  "FSRHELLO" | u32 length | job document (JSON)
//   answer: "FSRANSWR" | u8 accepted (1) or refused (0) | u32 length | sentence
#include <sys/types.h>

#include <string>

namespace fsrpeer {

constexpr size_t kMaxHelloJob = 16 * 1024 * 1024;
constexpr size_t kMaxAnswerText = 4096;

// A listening socket at path. Its directory is made (mode 0700) when it is
// missing; one that exists must be a real directory of this user that no
// one else can enter, so no other account can reach the socket at any time.
// A socket left at the name by an earlier host is replaced; anything else
// there is refused. Call before other threads start: the file-creation mask
// is narrowed around the bind. -1 with a sentence in error.
int ListenUnix(const std::string& path, std::string& error);

// Connects to a host's socket, retrying while the host starts (about 5 s);
// -1 with a sentence in error.
int ConnectUnix(const std::string& path, std::string& error);

// The user and process at the other end of a Unix-domain connection.
bool PeerOf(int fd, uid_t& uid, pid_t& pid);
// Whether that user may be at the other end: this process's own user, or
// the superuser.
bool PeerAllowed(uid_t uid);

bool SendHello(int fd, const std::string& jobDocument, std::string& error);
// Waits at most timeoutMs for the whole hello.
bool ReceiveHello(int fd, std::string& jobDocument, int timeoutMs, std::string& error);
bool SendAnswer(int fd, bool accepted, const std::string& sentence);
bool ReceiveAnswer(int fd, bool& accepted, std::string& sentence, int timeoutMs, std::string& error);

}  // namespace fsrpeer
