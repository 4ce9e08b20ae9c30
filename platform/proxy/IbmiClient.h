#pragma once
// The IBM i client of this machine: the far end of the proxy restore
// channel. It lives in the library (not only in the program) so that tests
// run it on a thread against a real channel; `fsrestore ibmi-client` runs it
// as the child the channel launches.
//
// Everything it writes goes below its root directory (a confined scope: no
// "..", no absolute escape, no link followed). Tape restores read the tape
// file at a sequence number of the volume in a named drive through
// TapeDriveReader; an item that continues on another volume is finished
// after a tape-mount request for that volume's barcode is answered.
#include <string>

// Serves one job over a connected descriptor (which it closes) until the
// job completes or the connection ends. 0 when the job completed, 1
// otherwise with the reason in `error`.
int RunIbmiClient(int fd, const std::string& root, std::string& error);

// Connects to the channel's socket; -1 with the reason.
int ConnectIbmiClient(const std::string& socketPath, std::string& error);

// `fsrestore ibmi-client --connect SOCKET [--root DIR]`: the exit status.
int IbmiClientMain(int argc, char** argv);
