#pragma once
// The restore user's ids as the credential layer takes them.
#include "platform/ThreadIds.h"

// uPwd's ids with the user's groups.
ZbThreadIds::Ids FsrRestoreUserIds();
