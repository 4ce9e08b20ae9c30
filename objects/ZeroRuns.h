#pragma once
// Zero-run scanners of the sparse writer. Both read eight bytes at a time
// once the position is aligned.

// Number of zero bytes at the start of the buffer, at most length.
long find_hole(char* buffer, long length);
// A lower estimate of the number of data bytes at the start of the buffer:
// exact at word boundaries; zero bytes inside a counted word count as data and
// a tail shorter than a word is not counted.
long find_data(char* buffer, long length);
