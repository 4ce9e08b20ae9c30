// Schema and table-space operations, and the interface operations the
// command-line implementation answers with a fixed result.
#include "MySql/GetMySqlInfo.h"

#include "MySql/MySqlSqlText.h"

#include <cstdio>
#include <cwchar>

namespace {

// UTF-8 to code points; a byte that does not start a valid sequence stands
// for itself, so every name encodes to something.
std::vector<unsigned> codePoints(const std::string& s)
{
    std::vector<unsigned> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: below 0x80 is one byte, 110xxxxx two, 1110xxxx
        // three, 11110xxx four. Any other byte, a stray continuation byte for instance, gives 0
        // and takes the !ok branch below.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // This length test has to precede the loop, which reads s[i + k]: a name cut off inside a
        // sequence fails here instead of being read past its end. For the bytes 0xC3 0xA9, cp
        // starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2)
                ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok) {
            // Just one byte is consumed on failure, so the bytes after it are tried again as the
            // start of a sequence.
            out.push_back(c);
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

}  // namespace

// ASCII letters, digits and "_" pass unchanged; each other code point becomes "@" and at least
// four lower-case hex digits, so "my-db" gives "my@002ddb". checkInnoDbFilePerTable depends on
// this form to find the database in InnoDB's own table names.
std::string GetMySqlInfo::getMySqlHexName(std::string name)
{
    std::string out;
    for (unsigned cp : codePoints(name)) {
        if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') {
            out += static_cast<char>(cp);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "@%04x", cp);
            out += buf;
        }
    }
    return out;
}

void GetMySqlInfo::convertSpecialCharsToHexChars(std::string name, std::string& encoded)
{
    m_event.DebugLvl(5, "GetMySqlInfo::convertSpecialCharsToHexChars", "Trying to convert: %s", name.c_str());
    encoded = getMySqlHexName(name);
    m_event.DebugLvl(5, "GetMySqlInfo::convertSpecialCharsToHexChars", "Converted db name: %s", encoded.c_str());
}

// Asks for tables whose engine is something other than InnoDB and takes an empty reply as "all
// InnoDB". A database without tables therefore counts as all InnoDB too, and a view, whose ENGINE
// is NULL, does not match the <> test.
int GetMySqlInfo::isUsesInnoDBEngine(std::string db, bool& allInnoDB)
{
    allInnoDB = false;
    const std::string inner = "SELECT `ENGINE` FROM `information_schema`.`TABLES` WHERE `TABLE_SCHEMA`=" +
                              MySqlSqlText::quoteLiteral(db);
    std::string out;
    if (executeMySqlCommand("SELECT * from (" + inner + ") AS innertable WHERE innertable.ENGINE <> 'InnoDB' ", out,
                            0) != 0) {
        m_event.Error("GetMySqlInfo::isUsesInnoDBEngine", "failed");
        return -1;
    }
    allInnoDB = out.empty();
    return 0;
}

int GetMySqlInfo::checkInnoDbFilePerTable(std::string db, bool& filePerTable)
{
    static const char* const fn = "<<FALLBACK>> GetMySqlInfo::checkInnoDbFilePerTable";
    bool allInnoDB = false;
    if (isUsesInnoDBEngine(db, allInnoDB) < 0) {
        m_event.Error(fn, "isUsesInnoDBEngine failed");
        return -1;
    }
    // A database with some other engine ends here with success, and filePerTable keeps the value
    // the caller gave it.
    if (!allInnoDB)
        return 0;
    m_event.DebugLvl(5, fn, "All the tables in the database [%s] are innodb", db.c_str());
    std::string encoded;
    convertSpecialCharsToHexChars(db, encoded);
    filePerTable = false;
    // The encoded name has only letters, digits, "_" and "@": the LIKE
    // escapes keep its "_" literal. They use "!", as a server in
    // NO_BACKSLASH_ESCAPES mode has no backslash escape for LIKE.
    std::string pattern;
    // The name "my_db" becomes "my!_db"; without the escape, "_" would match any character and
    // tables of a database such as "myXdb" would be counted as well.
    for (char c : encoded) {
        if (c == '_' || c == '%' || c == '!')
            pattern += '!';
        pattern += c;
    }
    // The "/%" is added after the escaping, so its "%" stays a wildcard for the table part of
    // "db/table". Space 0 is the InnoDB system tablespace, so a returned row is a table without a
    // file of its own.
    const std::string query = "SELECT `NAME`, `SPACE` FROM `INFORMATION_SCHEMA`.`INNODB_SYS_TABLES` where `NAME` like " +
                              MySqlSqlText::quoteLiteral(pattern + "/%") + " ESCAPE '!' and `SPACE` = 0";
    m_event.DebugLvl(5, fn, "Query [%s]", query.c_str());
    std::string out;
    if (executeMySqlCommand(query, out, 0) != 0) {
        m_event.Error(fn, "Query [%s] failed", query.c_str());
        return -1;
    }
    filePerTable = out.empty();
    m_event.DebugLvl(5, fn,
                     filePerTable ? "All the tables in the database [%s] are innodb_file_per_table enabled"
                                  : "All the tables in the database [%s] are not innodb_file_per_table enabled",
                     db.c_str());
    return 0;
}

int GetMySqlInfo::UseDatabase(std::string db)
{
    std::string name, out;
    if (!identifier(db, name, "GetMySqlInfo::UseDatabase"))
        return -1;
    return executeMySqlCommand("use " + name, out, 0);
}

int GetMySqlInfo::createDatabaseUsingSchema(std::string statement)
{
    std::string out;
    return executeMySqlCommand(statement, out, 0);
}

// The database is selected first, so a name that cannot be quoted or used stops the work before
// the statement is sent. The statement then gets the database again through executeMySqlCommandIn.
int GetMySqlInfo::createTableUsingSchema(std::string db, std::string statement)
{
    if (UseDatabase(db) != 0) {
        m_event.Error("GetMySqlInfo::createTableUsingSchema", " Failed to create the database [%s]", db.c_str());
        return -1;
    }
    std::string out;
    return executeMySqlCommandIn(db, statement, out);
}

// Shared body of discardTableSpace and importTableSpace. The table name is quoted by identifier(),
// but action goes into the statement as it stands, so it must be a fixed keyword such as the
// "DISCARD" and "IMPORT" passed below.
int GetMySqlInfo::alterTableSpace(const std::string& db, const std::string& table, const char* action,
                                  const char* fn)
{
    std::string name;
    if (UseDatabase(db) != 0) {
        m_event.Error(fn, " Failed to create the database [%s]", db.c_str());
        return -1;
    }
    if (!identifier(table, name, fn))
        return -1;
    std::string out;
    return executeMySqlCommandIn(db, "ALTER TABLE " + name + " " + action + " TABLESPACE", out);
}

int GetMySqlInfo::discardTableSpace(std::string db, std::string table)
{
    return alterTableSpace(db, table, "DISCARD", "GetMySqlInfo::discardTableSpace");
}

int GetMySqlInfo::importTableSpace(std::string db, std::string table)
{
    return alterTableSpace(db, table, "IMPORT", "GetMySqlInfo::importTableSpace");
}

// The global value applies to sessions opened afterwards; connections that are already open keep
// their own setting.
int GetMySqlInfo::setForeignKeyConstraint(int value)
{
    char sql[64];
    std::snprintf(sql, sizeof sql, "SET GLOBAL foreign_key_checks=%d", value);
    std::string out;
    return executeMySqlCommand(sql, out, 0);
}

int GetMySqlInfo::setIdentifiedWithAsHex(const std::string&)
{
    return -1;
}

// Besides returning -1, this leaves an error code and text in the object, which stay until
// clearErrors or a later operation replaces them. The output pointer is not touched.
int GetMySqlInfo::fillDatabaseInfo(std::string, IdxMetadata::MySqlDbInfo*)
{
    m_errCode = -1;
    m_errMsg = "We dont support this for mysql CommandLine";
    return -1;
}

int GetMySqlInfo::fillTableInfoForDataBase(std::string, std::vector<std::string>*)
{
    m_errCode = -1;
    m_errMsg = "We dont support this for mysql CommandLine";
    return -1;
}

// These answers are constants and no server is asked: 0 reads as "no" for the two yes-or-no
// questions, and -1 reports failure with the output arguments left as they were.
int GetMySqlInfo::isPartitionedTable(std::string, std::string) { return 0; }
int GetMySqlInfo::recoverTable(std::string, std::string, std::string, std::string) { return -1; }
int GetMySqlInfo::isMySQL8orMore() { return 0; }
int GetMySqlInfo::isVersionGreaterThan(int, int, bool&, bool&) { return -1; }
int GetMySqlInfo::getUsers(std::vector<std::string>&) { return -1; }
int GetMySqlInfo::getCreateUserQuery(const std::string&, std::string&) { return -1; }
int GetMySqlInfo::getGrantQueries(const std::string&, std::vector<std::string>&) { return -1; }

void GetMySqlInfo::clearErrors()
{
    m_errCode = 0;
    m_errMsg.clear();
}
