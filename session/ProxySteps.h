#pragma once
// Restores through a proxy client: values of the client's job start that a
// job may override (MBR flag, object-difference flag, target ASP).
//
// Each comes from the job's task options (string options below) or, when
// the task does not set it, from a file of the same name ("MBRFlag",
// "ObjectDiffFlag", "TargetASP") in the agent directory. Such a file counts
// only when it is a regular file owned by root, not writable by group or
// others, and at most kMaxProxyOverrideFile bytes; it is opened without
// following a link. Its first line is taken, trimmed of blanks and tabs at
// both ends and then of trailing carriage returns and line feeds.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kTaskOptionProxyMBRFlag = 0x49424d01;
constexpr uint32_t kTaskOptionProxyObjectDiffFlag = 0x49424d02;
constexpr uint32_t kTaskOptionProxyTargetASP = 0x49424d03;
constexpr size_t kMaxProxyOverrideFile = 4096;

// True with the value when the file in `dir` may be used; false with the
// reason otherwise (a missing file gives an empty reason).
bool ReadProxyOverrideFile(const std::string& dir, const char* name, std::string& value, std::string& why);
// The trimming of an override's first line.
std::string TrimProxyOverrideLine(const std::string& line);
