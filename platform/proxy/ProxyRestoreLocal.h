#pragma once
// The proxy restore channel of this machine: the IBM i client is a child
// program (`fsrestore ibmi-client`) that connects back over a Unix socket,
// or, in tests, an end of a socket pair. The wire form is ProxyFraming.h.
//
// One receiver thread reads everything the client sends, so the client is
// never blocked writing a status while the engine writes it data: per-file
// statuses are queued, tape-mount requests go to the registered virtual-tape
// handler and its answer goes back, and the ends of a tape restore and of
// the job wake whoever waits for them.
#include "platform/proxy/ProxyRestore.h"

#include <sys/types.h>

#include <functional>
#include <string>

// Starts the IBM i client for a socket path; fills the process id whose
// connection the channel will accept. The default starts the client program
// found by ClClientManager as a child with an argument vector.
using ProxyClientLauncher = std::function<bool(const std::string& socketPath, pid_t& pid, std::string& error)>;
void SetProxyClientLauncher(ProxyClientLauncher launcher);

// A channel over an already connected descriptor (the engine's end of a
// socket pair); the channel owns it.
ProxyRestore* CreateProxyRestoreOverSocket(int fd, long long jobId);
