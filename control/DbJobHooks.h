#pragma once
// How the database job hooks get the MySQL information object of the
// destination instance. The maker can be replaced (tests answer the ping
// and the stop without a server); null puts the real one back.
#include <cstdint>
#include <memory>

class GetMySqlInfo;

using MySqlInfoMaker = std::unique_ptr<GetMySqlInfo> (*)();

void FsrSetMySqlInfoMaker(MySqlInfoMaker maker);
std::unique_ptr<GetMySqlInfo> FsrMakeMySqlInfo();

// Option ids of a MySQL restore's task.
constexpr uint32_t kMySqlRestoreTypeOption = 0x127C15C8;    // int, 1: do not recover
constexpr uint32_t kRevertRestoreOption = 0x08E66A87;       // bool
constexpr uint32_t kMySqlRedirectEnabledOption = 0x16E40911;  // bool
