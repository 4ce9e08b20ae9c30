#pragma once
// The system's mount table as the factory's destination checks read it.
#include <string>
#include <vector>

class ZbMntTab {
public:
    struct Entry {
        std::string device;
        std::string mountPoint;
        bool flag = false;
        std::string options;
        std::string fsType;
    };

    // Reads /proc/self/mountinfo, falling back to /proc/mounts. False (list
    // untouched) when neither can be read.
    static bool readSystemTable(std::vector<Entry>& out);

    // Parsers of the two formats; lines that do not parse are skipped.
    // Octal escapes of the kernel ("\040" for a blank) are decoded.
    static std::vector<Entry> parseMountInfo(const std::string& text);
    static std::vector<Entry> parseMounts(const std::string& text);
};

// Orders mount-table entries by mount point in descending byte order, so
// that an entry comes before every entry whose mount point is a prefix of
// its own: the first entry found for a path is its mount.
struct SortMntListInDescending {
    bool operator()(const ZbMntTab::Entry& a, const ZbMntTab::Entry& b) const;
};
