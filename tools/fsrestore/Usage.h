#pragma once
// What `fsrestore --help` and `fsrestore COMMAND --help` print.
#include "tools/CommandHelp.h"

const fsrhelp::Program& FsRestoreProgram();
