#pragma once
// What `fsarchive --help` and `fsarchive COMMAND --help` print. An option
// of a command is one line of its table in Usage.cpp.
#include "tools/CommandHelp.h"

const fsrhelp::Program& FsArchiveProgram();
