#pragma once
// Reading the JSON files of this system: task options, the tape library,
// index-file records, the archive store's catalogue and chunk lists, the
// client directory, application records, journals and job files.
//
// Anyone who can put a file where one of these is read may write anything
// into it, so every reader parses through FsrParseOwnJson and takes its
// integers through FsrJsonInteger:
// - Nesting is bounded (kFsrJsonMaxDepth levels of lists and objects). The
//   parser itself does not recurse, but a copy or the destruction of a
//   deep tree does, one stack frame per level: a file of a few hundred
//   thousand nested lists would end the process that reads it.
// - An integer is taken only when the value is one and fits the field: a
//   float (1e10), or an integer beyond the field's range, is refused, never
//   converted (a float out of range is undefined behaviour, a large integer
//   would narrow to a small one).
// Readers take members by reference: the only copy of a tree is the one
// the parser made.
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <istream>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Our own files nest a handful of levels; this is far beyond any of them
// and far below what a stack could not take.
constexpr int kFsrJsonMaxDepth = 64;

// Parses a whole text (or stream) into `out`. False, with `out` discarded,
// when it is not JSON or nests deeper than kFsrJsonMaxDepth; `problem` then
// completes a sentence that begins with the file's name: "is not valid
// JSON", "nests lists and objects more than 64 levels deep".
bool FsrParseOwnJson(std::string_view text, nlohmann::json& out, std::string& problem);
bool FsrParseOwnJson(std::istream& in, nlohmann::json& out, std::string& problem);

// A value as an error shows it: the value itself when it is short, else
// its kind ("an object").
std::string FsrDescribeJson(const nlohmann::json& v);

// True, with the value in `out`, when `v` is an integer that `T` holds; a
// float, a value of another type or an integer out of range leaves `out`
// as it was and gives false.
template <std::integral T>
    requires(!std::same_as<T, bool>)
bool FsrJsonInteger(const nlohmann::json& v, T& out)
{
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (!std::in_range<T>(u))
            return false;
        out = static_cast<T>(u);
        return true;
    }
    if (v.is_number_integer()) {
        const int64_t s = v.get<int64_t>();
        if (!std::in_range<T>(s))
            return false;
        out = static_cast<T>(s);
        return true;
    }
    return false;
}

// What FsrJsonInteger accepts for T, for an error: "a whole number from 0
// to 4294967295".
template <std::integral T>
std::string FsrJsonIntegerRange()
{
    return "a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
}

// The end of an error about a field: "field \"library.id\" is 1e+10, not a
// whole number from -2147483648 to 2147483647".
std::string FsrJsonFieldProblem(const std::string& field, const nlohmann::json& v, const std::string& wanted);

// Takes member `key` of `object` as an integer of T when it is there.
// True when it is absent or taken; false, with `problem` naming the field
// (`where` + key, e.g. "volumes[2].id"), when it is there but not a whole
// number that T holds.
template <std::integral T>
    requires(!std::same_as<T, bool>)
bool FsrTakeJsonInteger(const nlohmann::json& object, const char* key, T& out, std::string& problem,
                        const std::string& where = std::string())
{
    if (!object.is_object())
        return true;
    const auto it = object.find(key);
    if (it == object.end())
        return true;
    if (FsrJsonInteger(*it, out))
        return true;
    problem = FsrJsonFieldProblem(where + key, *it, FsrJsonIntegerRange<T>());
    return false;
}
