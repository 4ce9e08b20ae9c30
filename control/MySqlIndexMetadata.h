#pragma once
// Pieces of the MySQL index metadata fetch that tests reach on their own.
#include <cstdint>
#include <string>

// The job id of a master-info name "zb_master_<digits>.info"; false for any
// other name, a non-decimal id or one that does not fit 64 bits.
bool FsrMySqlIndexIdOf(const char* name, uint64_t& id, std::string& idText);
std::string FsrMySqlMasterInfoName(const std::string& idText);
std::string FsrMySqlConfigName(const std::string& idText);
// An absolute path of at most 2,047 characters without a ".." component.
bool FsrIsSafeAbsoluteDirectory(const std::string& path);
// Opens the directory, creating missing components with mode 0700; no
// component is reached through a symbolic link. A descriptor, or -1 with
// errno set (EINVAL for a path FsrIsSafeAbsoluteDirectory refuses).
int FsrOpenOrCreatePrivateDirectory(const std::string& path);
// Keeps in the directory only the master info and configuration of the
// newest job (at least `newest`); returns the newest id. Only names of the
// two forms are removed, through the descriptor.
uint64_t FsrKeepNewestMySqlIndexPair(int dirFd, uint64_t newest);
