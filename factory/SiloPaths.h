#pragma once
// Parsing the archive path of a silo item: ".../FENWOLD_<guid>/.../
// MPATHID_<id>/V_<volume>/...". A marker counts at the start of a component
// only. Every number is decimal digits only; a sign, a blank or a value
// beyond 64 bits makes it invalid (0).
#include <cstddef>
#include <cstdint>
#include <string>

// The text after "FENWOLD_" up to the next "/" or the end; "" without the marker.
std::string getFenwoldGUID(const char* path);
// The number after the first "V_" up to the next "/" or the end; 0 without
// the marker or when it is no valid number.
uint64_t getVolumeId(const char* path);
// The number between "MPATHID_" and the next "/", and in `rest` a new copy
// (the caller frees it) of the text after that "/". 0 and `rest` untouched
// without the marker, without the "/" or when the number is not valid.
uint64_t getMountPathId(const char* path, char** rest);
// A new buffer (the caller frees it) with `length` bytes of `source` and a NUL.
void AllocAndSet(char** out, const char* source, size_t length);
// The value of the leading digits of `text`; reading stops at the first
// other character, and before a digit that would take it beyond 64 bits.
uint64_t atoul2(const char* text);
// Whether the rest of a silo path may be placed below a mount path: relative,
// not empty, and without ".." components.
bool FsrSiloRestAcceptable(const std::string& rest);
// Whether an answer of the media manager may be used as a mount path:
// absolute, without "..", and shorter than a system path.
bool FsrSiloMountPathAcceptable(const std::string& mountPath);

class ZbPathScope;
#include <memory>

// The scope of the silo item named last on the calling thread (its mount
// path), or null. Cleared before every item is named; taking it clears it,
// so the thread holds no descriptor of a mount path after the item.
void FsrSiloClearItemScope();
std::shared_ptr<ZbPathScope> FsrSiloTakeItemScope();
