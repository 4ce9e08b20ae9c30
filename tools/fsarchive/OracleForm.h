#pragma once
// `fsarchive create --oracle-names`: every regular file is written as a file
// of an Oracle backup. Its header's platform flags carry the Oracle bit
// (KJ_PF_ORACLE_ITEM, bit 45) and its name is the encoding of
// platform/apps/OraDBInfo.h, with
//   database     --oracle-db NAME, by default "FSRDB";
//   file number  1, 2, 3, ... in the order the files are written (the walk's
//                name order), one per item, so a hard-linked file's names
//                each get their own;
//   block size   8192 for every file;
//   name         the file's own archived path, the name it restores to.
// The archive's index keeps the path itself, so selecting the path restores
// the item. A file whose path the encoding cannot carry (the encoded name
// would not fit a header, or the path holds a control character) is written
// as an ordinary item and named on standard error. Directories, links and
// special files stay ordinary items. The form writes plain items only: it
// does not go with the extent, OpenVMS, Windows-stream or virtual-tape forms,
// nor with the hard-link forms that write a file once for all its names.
#include "common/KJFileHeader.h"
#include "tools/fsarchive/ArchiveTool.h"

#include <cstdint>
#include <string>

extern const char* const FSR_ORACLE_FORM_DATABASE;
constexpr int32_t FSR_ORACLE_FORM_BLOCK_SIZE = 8192;

// Whether the options go with the Oracle form (true when it is not asked
// for); why says what does not.
bool FsrOracleFormFits(const ArchiveCreateOptions& opt, bool vtl, std::string& why);

// Names the regular files of one archive.
class FsrOracleNamer {
public:
    explicit FsrOracleNamer(const std::string& database);
    // Makes h, the header of the regular file at path, an Oracle item;
    // false, h unchanged and why said, when the path cannot be encoded.
    bool name(KJFileHeader& h, const std::string& path, std::string& why);

private:
    std::string m_database;
    int32_t m_next = 1;
};

// How `list` shows an item of the form: its decoded name and numbers.
struct FsrOracleListing {
    bool oracle = false;   // the header carries the Oracle bit
    bool decodes = false;
    std::string path;      // the decoded name
    std::string note;      // " [oracle DB file N, block B]", or what is wrong
};
FsrOracleListing FsrListOracleItem(const KJFileHeader& h);
