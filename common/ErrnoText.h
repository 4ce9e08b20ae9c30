#pragma once
// The text of a system error number, for log lines and reports that give
// the number: "Error [13] while opening [...] (Permission denied)".

// Never null; the texts are the C library's own and stay valid (safe from
// any thread). A number the library does not know reads "unknown error N".
const char* FsrErrnoText(int err);
