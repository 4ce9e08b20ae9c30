#pragma once
// Small path helpers of the factory's naming code. Paths are plain byte
// strings with '/' separators.
#include <string>
#include <string_view>
#include <vector>

namespace FsrPath {

// Removes every trailing occurrence of ch ("/" becomes "").
std::string TrimRight(const std::string& text, char ch = '/');

// Removes the last ch and everything after it; a text without ch is
// returned unchanged.
std::string TrimRightSegment(const std::string& text, char ch = '/');

// The non-empty components of a path.
std::vector<std::string> Components(const std::string& path, char sep = '/');
// The same components as views into path, into out (cleared first): for the
// per-item road, where a reused vector makes the split allocate nothing.
void ComponentViews(std::string_view path, std::vector<std::string_view>& out, char sep = '/');

// True when a component of the path is "..".
bool HasDotDot(const std::string& path, char sep = '/');

// Parent and last name of a path, trailing separators ignored; false when the
// path has no separator or no name ("/" has none).
bool SplitParentPath(const std::string& path, std::string& parent, std::string& name);

// True when `ancestor` is a proper ancestor of `path`, component-wise
// ("/" is an ancestor of every other absolute path).
bool IsAncestorOf(const std::string& ancestor, const std::string& path);

// The same path, trailing separators ignored.
bool IsSamePathAs(const std::string& a, const std::string& b);

// Joins two paths with exactly one '/' between them.
std::string Append(const std::string& a, const std::string& b);

} // namespace FsrPath
