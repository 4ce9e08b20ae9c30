/*
 * Gives regular files encoded Oracle names when an archive is written and decodes them for a
 * listing. FsrOracleFormFits checks the options, a namer then numbers the files one after another,
 * and the platform flag it sets in the header is what FsrListOracleItem later goes by.
 */
#include "tools/fsarchive/OracleForm.h"

#include "platform/apps/OraDBInfo.h"

#include <cstring>

const char* const FSR_ORACLE_FORM_DATABASE = "FSRDB";

bool FsrOracleFormFits(const ArchiveCreateOptions& opt, bool vtl, std::string& why)
{
    if (!opt.oracleNames)
        return true;
    // The namer falls back to the same default, so the name checked here is the one the items
    // carry.
    const std::string database = opt.oracleDatabase.empty() ? FSR_ORACLE_FORM_DATABASE : opt.oracleDatabase;
    if (!FsrIsOraDatabaseName(database)) {
        why = "the Oracle database name [" + database + "] is not 1 to 30 characters of A-Z a-z 0-9 _ $ #";
        return false;
    }
    // Each of these names items or their data in a way of its own, which an
    // encoded name would break.
    const char* other = vtl                                        ? "--vtl"
                        : opt.extentSize != 0                      ? "--extent-size"
                        : opt.vmsRecords                           ? "--vms-records"
                        : opt.windowsStreams                       ? "--windows-streams"
                        : opt.groupHardLinks                       ? "--group-hard-links"
                        : opt.hardLinks != FsrHardLinkForm::Inode ? "--hard-links index|job"
                                                                   : nullptr;
    // Only the first conflict in the order above is reported.
    if (other != nullptr) {
        why = std::string("--oracle-names does not go with ") + other;
        return false;
    }
    return true;
}

FsrOracleNamer::FsrOracleNamer(const std::string& database)
    : m_database(database.empty() ? FSR_ORACLE_FORM_DATABASE : database)
{
}

bool FsrOracleNamer::name(KJFileHeader& h, const std::string& path, std::string& why)
{
    // Stopping here keeps the increment below from overflowing; INT32_MAX itself is never given
    // out.
    if (m_next == INT32_MAX) {
        why = "the archive has more files than Oracle file numbers";
        return false;
    }
    OraElement element;
    element.name = path;
    element.database = m_database;
    element.fileNumber = m_next;
    element.blockSize = FSR_ORACLE_FORM_BLOCK_SIZE;
    std::string encoded;
    if (!FsrEncodeOraName(element, encoded, why))
        return false;
    // The header is touched only after the encoding succeeded, so a failure leaves its name as it
    // was and uses up no file number. Clearing the field first removes the tail of a longer
    // earlier name.
    std::memset(h.h_filename, 0, sizeof h.h_filename);
    std::memcpy(h.h_filename, encoded.data(), encoded.size());
    // The length counts the terminating zero: 20 encoded characters give 21.
    h.h_namelen = static_cast<uint32_t>(encoded.size() + 1);
    h.h_platform_flags |= KJ_PF_ORACLE_ITEM;
    ++m_next;
    return true;
}

FsrOracleListing FsrListOracleItem(const KJFileHeader& h)
{
    FsrOracleListing out;
    out.oracle = (h.h_platform_flags & KJ_PF_ORACLE_ITEM) != 0;
    if (!out.oracle)
        return out;
    // strnlen stops at the end of the field, so a name that fills it without a zero is still read
    // within bounds.
    const std::string encoded(h.h_filename, strnlen(h.h_filename, sizeof h.h_filename));
    OraElement element;
    std::string why;
    // When decoding fails, path stays empty and the note carries the reason, so the item can still
    // be listed.
    out.decodes = FsrDecodeOraName(encoded, element, why);
    if (out.decodes) {
        out.path = element.name;
        out.note = " [oracle " + element.database + " file " + std::to_string(element.fileNumber) + ", block " +
                   std::to_string(element.blockSize) + "]";
    } else {
        out.note = " [oracle name does not decode: " + why + "]";
    }
    return out;
}
