#pragma once
// The virtual-tape form of `fsarchive create --vtl STREAMS`: the items of
// the roots go onto volumes of the local tape library, one tape file per
// item and stream (an item is split across the streams in equal parts), an
// item that does not fit on its volume going on at the first tape file of
// the next. Every stream is an "IBMVTL" archive file of the store (ids N to
// N + STREAMS - 1; object name the root for one stream, "VTL-<N>-<k>" for
// stream k of several) with its chunk list (one chunk per volume, barcodes
// "<...>L6") and an index whose offsets are the items' tape-file numbers
// counted from the first. All streams keep one offset per item: a stream
// whose part took fewer tape files is padded with empty ones.
#include "common/YbError.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <cstdint>
#include <string>

struct VtlCreateOptions {
    uint32_t streams = 1;
    uint64_t volumeSize = 64 * 1024 * 1024; // data bytes per volume
    std::string library;                    // default: the configured library
};

struct VtlCreateReport {
    uint64_t items = 0;
    uint64_t volumes = 0;
    uint64_t dataBytes = 0;
};

CYbError FsrCreateVtlArchive(const ArchiveCreateOptions& opt, const VtlCreateOptions& vtl, VtlCreateReport& report);
