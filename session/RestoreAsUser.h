#pragma once
// The restore user's ids as the credential layer takes them.
#include "platform/host/ThreadIds.h"

// uPwd's ids with the user's groups.
ZbThreadIds::Ids FsrRestoreUserIds();
