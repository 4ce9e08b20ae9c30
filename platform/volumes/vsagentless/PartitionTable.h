#pragma once
// Where a partition lies in a whole-disk image, from its DOS or GPT table
// (512-byte sectors, the table of a raw image). Read here rather than by
// the kernel, which need not know either table.
//
// The table is the image's, and an image is not the library's: every
// number in it is compared with the image in sectors, before it is turned
// into bytes, so that nothing far past the image reads as a range inside
// it. A GPT is taken only when its header and entry array pass their
// checksums; when the primary one does not, the backup in the image's last
// sector is read, as the GPT layout says.
#include <cstdint>
#include <string>

// Partition `number` (from 1) of the image open on `fd`, `imageSize` bytes
// long: its offset and size in bytes, both within the image and the size
// never 0. False with `why` ending the sentence "the image [...] has ".
bool VmPartitionRange(int fd, uint32_t number, uint64_t imageSize, uint64_t& offset, uint64_t& size,
                      std::string& why);
