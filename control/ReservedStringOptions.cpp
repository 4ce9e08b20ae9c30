// The job options carried in the reserved string of the initialisation data.

#include "control/FqnRestoreUNIX.h"

#include "common/PathText.h"

#include "platform/records/CExtendedOptions.h"
#include "platform/volumes/FileShareAutoMount.h"
#include "platform/records/LogWriter.h"
#include "platform/records/ZBPlatformInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Turns the reserved string of a job's initialisation data into the FqnRestoreUNIX members that
// say what kind of restore runs. ParseInitDataReservedString reads options by key through
// CExtendedOptions and logs the string itself only in masked form. The helpers above it split
// lists, convert numbers, refuse path and name values that could lead out of a directory, and
// check the mount XML with a small hand-written scanner. Several restore kinds exclude one
// another: a local flag records that one has been chosen and later blocks test it, so the order of
// the blocks decides which kind wins.
const std::string kEqualsLine(104, '=');

// Keys whose values must never reach a log.
bool IsSecretKey(const std::string& key)
{
    // Compared with the lower-cased key, so a new mark must be written in lower case or it will
    // never match.
    static const char* const kMarks[] = {"password", "passwd", "pwd", "secret", "credential", "token"};
    std::string lower(key);
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Share mount options also take the password as "pass".
    if (lower == "pass")
        return true;
    // A mark counts anywhere in the key, so "dbPasswordOld" is secret. "pass" is compared whole
    // above instead, since as a substring it would also catch keys such as "bypass".
    for (const char* mark : kMarks) {
        if (lower.find(mark) != std::string::npos)
            return true;
    }
    return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// What the reserved-string reading of a text finds: where the values of
// secret keys stand, and where their keys stand (the key, its "=" and the
// blanks up to the value, with the separator before it).
struct SecretSpans {
    // Half-open ranges [begin, end) of offsets into the text. An empty value is kept as a range
    // with begin == end.
    std::vector<std::pair<size_t, size_t>> values;
    std::vector<std::pair<size_t, size_t>> keys;
};

// Pieces are separated by ";" or ",". A value runs to the next ";" or single
// "," (mount options write a comma inside a value as ",,"); a quoted value
// (reserved-string syntax, escapes \" and \\) runs to its closing quote
// first, an unterminated one to the end. The blanks around a value stay, as
// the reader trims them.
SecretSpans FindSeparatedSecrets(const std::string& text)
{
    // Example: in "user=bob,password=a,,b;x=1" the secret value is [18, 22), the text "a,,b", and
    // its key range is [8, 18), which starts at the "," before "password".
    SecretSpans spans;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        size_t keyEnd = i;
        while (keyEnd < n && text[keyEnd] != '=' && text[keyEnd] != ',' && text[keyEnd] != ';')
            ++keyEnd;
        // A piece without "=" has no value to hide, so the scan restarts just after its separator.
        if (keyEnd >= n || text[keyEnd] != '=') {
            i = keyEnd < n ? keyEnd + 1 : n;
            continue;
        }
        size_t valueEnd = keyEnd + 1;
        while (valueEnd < n && IsBlank(text[valueEnd]))
            ++valueEnd;
        if (valueEnd < n && text[valueEnd] == '"') {
            ++valueEnd;
            // A backslash takes the next character with it, so \" does not close the value. The
            // bound check keeps a backslash at the very end of the text from stepping past n.
            while (valueEnd < n && text[valueEnd] != '"')
                valueEnd += (text[valueEnd] == '\\' && valueEnd + 1 < n) ? 2 : 1;
            valueEnd = valueEnd < n ? valueEnd + 1 : n;
        }
        // Also runs after a closing quote, so text between the quote and the next separator still
        // belongs to the value and is masked with it.
        while (valueEnd < n && text[valueEnd] != ';') {
            if (text[valueEnd] == ',') {
                if (valueEnd + 1 < n && text[valueEnd + 1] == ',') {
                    valueEnd += 2;
                    continue;
                }
                break;
            }
            ++valueEnd;
        }
        // The key is trimmed before the test, otherwise " pass " would miss the whole-word
        // comparison in IsSecretKey.
        size_t kb = i;
        size_t ke = keyEnd;
        while (kb < ke && IsBlank(text[kb]))
            ++kb;
        while (ke > kb && IsBlank(text[ke - 1]))
            --ke;
        if (IsSecretKey(text.substr(kb, ke - kb))) {
            size_t vb = keyEnd + 1;
            size_t ve = valueEnd;
            while (vb < ve && IsBlank(text[vb]))
                ++vb;
            while (ve > vb && IsBlank(text[ve - 1]))
                --ve;
            spans.values.emplace_back(vb, ve);
            // i - 1 is the separator that ended the previous piece; the first piece has none, so
            // its range starts at 0.
            spans.keys.emplace_back(i > 0 ? i - 1 : i, vb);
        }
        // Steps over the separator. When the value ran to the end this gives n + 1, which still
        // ends the loop.
        i = valueEnd + 1;
    }
    return spans;
}

// Masks every value a reader could take as a secret. The same text may be
// read as a reserved string (pieces at ";", quoted values) or as share
// mount options, where only a single "," ends a value, so a password may
// hold a ";". The value the mount command itself takes as its password,
// split by its own reader, is masked whole; only the keys of other secrets
// the reserved-string reading sees inside it stay readable.
std::string MaskSeparatedSecrets(const std::string& text)
{
    const size_t n = text.size();
    const SecretSpans spans = FindSeparatedSecrets(text);
    std::vector<bool> masked(n, false);
    // One entry more than the text has characters, because an empty value can stand at the very
    // end, as in "pwd=".
    std::vector<bool> emptyValueAt(n + 1, false);
    for (const auto& [b, e] : spans.values) {
        for (size_t k = b; k < e; ++k)
            masked[k] = true;
        if (b == e)
            emptyValueAt[b] = true;
    }
    std::vector<bool> keyText(n, false);
    for (const auto& [b, e] : spans.keys)
        for (size_t k = b; k < e; ++k)
            keyText[k] = true;
    // Second reading, as mount options. In "password=a;b" the first reading masks only "a",
    // because ";" ends the value there; this one masks "a;b" whole.
    for (const FileShareAutoMount::Option& o : FileShareAutoMount::splitOptions(text)) {
        if (FileShareAutoMount::credentialKey(o.key) != "password")
            continue;
        // Key ranges are spared here: "password=a;token=b" comes out as
        // "password=*****;token=*****", although the mount reading takes "a;token=b" as one
        // password.
        for (size_t k = o.valueBegin; k < o.valueEnd; ++k)
            if (!keyText[k])
                masked[k] = true;
    }
    std::string out;
    out.reserve(n);
    // Runs up to and including n so that an empty value at the end still gets its mark; the break
    // below stops before text[n] is used.
    for (size_t k = 0; k <= n;) {
        // An empty secret is shown like a filled one. No mark is added next to masked text, which
        // brings its own.
        if (emptyValueAt[k] && (k == 0 || !masked[k - 1]) && (k == n || !masked[k]))
            out += "*****";
        if (k == n)
            break;
        if (!masked[k]) {
            out += text[k++];
            continue;
        }
        // A whole masked run becomes one mark of fixed length, so the log does not give away how
        // long the secret is.
        out += "*****";
        while (k < n && masked[k])
            ++k;
    }
    return out;
}

// Every occurrence of sep splits, empty pieces included, so positions keep
// their meaning ("a##" is two pieces).
std::vector<std::string> SplitAll(const std::string& text, const std::string& sep)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        // The rest is pushed even when empty, so the result has at least one piece and callers may
        // read element 0 unchecked.
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        // sep must not be empty: the search would then find the same position again and the loop
        // would never end.
        start = at + sep.size();
    }
}



// A value that later becomes a path; what="" names it in the refusal line.
bool AcceptPathValue(const char* what, const std::string& value)
{
    // A refusal is only logged and returned; it is the caller that drops the value and goes on.
    if (!FsrHasDotDot(value))
        return true;
    FSR_LOG(-1, "Refusing %s [%s]: a \"..\" component could lead outside its directory", what, value.c_str());
    return false;
}

// A value that becomes exactly one path component.
bool AcceptNameValue(const char* what, const std::string& value)
{
    // ".." is compared whole, so a name such as "a..b" is accepted.
    if (value.find('/') == std::string::npos && value != "..")
        return true;
    FSR_LOG(-1, "Refusing %s [%s]: it must be a single path component", what, value.c_str());
    return false;
}

// Leading decimal digits (after an optional sign); 0 when there are none or
// when the number does not fit.
int64_t LeadingDecimal(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The negative range reaches one further than the positive one: 9223372036854775808 against
    // 9223372036854775807.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, so value cannot wrap. For a positive number at
        // 922337203685477580 a next digit 7 still fits, while 8 makes the right side
        // 922337203685477579 and the result 0.
        if (value > (limit - d) / 10)
            return 0;
        value = value * 10 + d;
    }
    if (!negative)
        return static_cast<int64_t>(value);
    // The smallest int64_t has no positive counterpart to negate, so it is returned directly.
    return value == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
}

// "k1:d1##k2:d2..." -> k1=d1, k2=d2. A list without "##" adds nothing; in a
// piece only the text between the first and a second ":" is the directory.
void FillPairList(const std::string& value, std::map<std::string, std::string>& out)
{
    // A single pair needs a trailing "##" to be taken: "k1:d1##" gives "k1:d1" and an empty piece,
    // which the size check in the loop skips.
    const std::vector<std::string> pieces = SplitAll(value, "##");
    if (pieces.size() < 2)
        return;
    for (const std::string& piece : pieces) {
        const std::vector<std::string> parts = SplitAll(piece, ":");
        if (parts.size() < 2)
            continue;
        // A refused pair is left out alone; the pairs after it are still read.
        if (!AcceptPathValue("Cassandra directory", parts[0]) || !AcceptPathValue("Cassandra directory", parts[1]))
            continue;
        // A key that occurs twice keeps its last directory. Entries already in the map from before
        // the call stay.
        out[parts[0]] = parts[1];
    }
}

// "...~KEYSPACE~ks~BEGIN~...~TABLEMETA~t1~TABLEID~id~TABLEMETA~t2..." ->
// "ks:t1" = ks/t1-id, "ks:t2" = ks/t2.
void FillKeyspaceList(const std::string& value, std::map<CYbString, CYbString>& out)
{
    const std::vector<std::string> keyspaces = SplitAll(value, "~KEYSPACE~");
    if (keyspaces.size() < 2)
        return;
    // Starts at 1 because piece 0 is the text before the first marker. The table loop below does
    // the same.
    for (size_t k = 1; k < keyspaces.size(); ++k) {
        // A keyspace needs exactly one "~BEGIN~" with something after it; otherwise its tables are
        // skipped as a whole.
        const std::vector<std::string> halves = SplitAll(keyspaces[k], "~BEGIN~");
        if (halves.size() != 2 || halves[1].empty())
            continue;
        const std::string& keyspace = halves[0];
        FSR_LOG(3, " keyspace [%s] ", keyspace.c_str());
        if (!AcceptNameValue("Cassandra keyspace name", keyspace))
            continue;

        const std::vector<std::string> tables = SplitAll(halves[1], "~TABLEMETA~");
        for (size_t t = 1; t < tables.size(); ++t) {
            const std::vector<std::string> parts = SplitAll(tables[t], "~TABLEID~");
            const std::string& table = parts[0];
            FSR_LOG(3, " Table [%s] ", table.c_str());
            std::string tableDir = table;
            // A missing or empty id leaves the bare table name as the directory, without a
            // trailing "-".
            if (parts.size() >= 2 && !parts[1].empty())
                tableDir += "-" + parts[1];
            // Both are tested because each can fail alone: table ".." with id "x" makes the
            // harmless-looking "..-x", and a good table name can be joined to an id that holds a
            // "/".
            if (!AcceptNameValue("Cassandra table name", table) ||
                !AcceptNameValue("Cassandra table directory", tableDir))
                continue;
            out[CYbString(keyspace + ":" + table)] = CYbString(FsrAppendPath(keyspace, tableDir));
        }
    }
}

// ":" counts as a letter here, so a prefixed name is read as one plain name and prefixes are not
// resolved.
bool IsXmlNameStart(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}

bool IsXmlNameChar(char c)
{
    return IsXmlNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// Just the four characters XML counts as white space; std::isspace would also let through vertical
// tab and form feed.
bool IsXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// The block-level mount information is accepted when it is one XML element
// named "Dak_BlockLevelMountInfo", in this subset of XML:
//   document := [ "<?" ... "?>" ] misc* element misc*
//   misc     := white space | "<!--" ... "-->"
//   element  := "<" Name attr* S? "/>"
//             | "<" Name attr* S? ">" content* "</" Name S? ">"
//   attr     := S Name S? "=" S? ( '"' [^<"]* '"' | "'" [^<']* "'" )
//   content  := element | "<!--" ... "-->" | "<![CDATA[" ... "]]>" | [^<]+
//   Name     := [A-Za-z_:] [A-Za-z0-9_:.-]*
// Tags must balance (each end tag names the innermost open element). No DTD,
// no processing instruction inside the element, entities are not checked.
static bool IsValidBlockLevelMountInfoXml(const std::string& xml)
{
    const size_t n = xml.size();
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < n && IsXmlSpace(xml[i]))
            ++i;
    };
    // i must not exceed n, as compare throws beyond the end. At i == n it compares an empty rest
    // and yields false.
    auto startsWith = [&](const char* s) { return xml.compare(i, std::char_traits<char>::length(s), s) == 0; };
    // Moves i behind the end mark, or leaves it alone and returns false when the mark is missing.
    auto skipPast = [&](const char* end) {
        const size_t at = xml.find(end, i);
        if (at == std::string::npos)
            return false;
        i = at + std::char_traits<char>::length(end);
        return true;
    };
    auto readName = [&](std::string& name) {
        if (i >= n || !IsXmlNameStart(xml[i]))
            return false;
        const size_t b = i;
        while (i < n && IsXmlNameChar(xml[i]))
            ++i;
        name.assign(xml, b, i - b);
        return true;
    };
    // False only for a comment that is never closed; finding nothing to skip is a success.
    auto skipMisc = [&] {
        for (;;) {
            skipSpace();
            if (!startsWith("<!--"))
                return true;
            i += 4;
            if (!skipPast("-->"))
                return false;
        }
    };

    skipSpace();
    if (startsWith("<?")) {
        i += 2;
        if (!skipPast("?>"))
            return false;
    }
    if (!skipMisc())
        return false;

    // Names of the elements still open, innermost last. For "<a><b/></a>" inside the root, "a" is
    // pushed and popped again, while "b" never enters.
    std::vector<std::string> open;
    bool rootSeen = false;
    while (i < n) {
        if (xml[i] != '<') {
            if (open.empty())
                return false; // text outside the root element
            while (i < n && xml[i] != '<')
                ++i;
            continue;
        }
        if (startsWith("<!--")) {
            i += 4;
            if (!skipPast("-->"))
                return false;
            continue;
        }
        if (startsWith("<![CDATA[")) {
            // Character data is content, so it needs an open element around it just as plain text
            // does.
            if (open.empty())
                return false;
            i += 9;
            if (!skipPast("]]>"))
                return false;
            continue;
        }
        if (startsWith("</")) {
            i += 2;
            std::string name;
            if (!readName(name) || open.empty() || open.back() != name)
                return false;
            skipSpace();
            if (i >= n || xml[i] != '>')
                return false;
            ++i;
            open.pop_back();
            // The root has just closed. What follows is judged after the loop, where only white
            // space and comments may remain.
            if (open.empty())
                break;
            continue;
        }
        // Start tag.
        ++i;
        if (open.empty() && rootSeen)
            return false;
        std::string name;
        if (!readName(name))
            return false;
        // Only the root's name is fixed; elements below it may have any well-formed name.
        if (open.empty() && name != "Dak_BlockLevelMountInfo")
            return false;
        rootSeen = true;
        for (;;) {
            // Remembers where the last name or value ended: if skipping white space does not move
            // i, the next attribute is glued on, as in b="1"c="2", and is refused.
            const size_t before = i;
            skipSpace();
            if (i >= n)
                return false;
            // Comes before the white space test because a tag may close directly after its name or
            // last value.
            if (xml[i] == '>' || startsWith("/>"))
                break;
            if (i == before)
                return false; // attributes must be separated by white space
            std::string attr;
            if (!readName(attr))
                return false;
            skipSpace();
            if (i >= n || xml[i] != '=')
                return false;
            ++i;
            skipSpace();
            if (i >= n || (xml[i] != '"' && xml[i] != '\''))
                return false;
            const char quote = xml[i++];
            // The other kind of quote may stand inside the value, but a raw "<" stops the scan and
            // fails the test below.
            while (i < n && xml[i] != quote && xml[i] != '<')
                ++i;
            if (i >= n || xml[i] != quote)
                return false;
            ++i;
        }
        if (xml[i] == '>') {
            ++i;
            open.push_back(name);
        } else {
            i += 2; // "/>"
            if (open.empty())
                break; // an empty root element
        }
    }
    // Catches input that ended too early: an empty string or comments alone have no root, and a
    // cut-off document leaves names in open.
    if (!rootSeen || !open.empty())
        return false;
    // A second element after the root leaves i short of n and fails here.
    return skipMisc() && i == n;
}

// Makes the file-local masking callable from other sources, so that option text is masked by the
// same rules wherever it is logged.
std::string FsrMaskSecretOptions(const std::string& text)
{
    return MaskSeparatedSecrets(text);
}

// Null or empty input succeeds and leaves the members as they were. A bad value is mostly logged
// and skipped; the one error returned is a Skiff sync restore whose web folder id is 0.
CYbError FqnRestoreUNIX::ParseInitDataReservedString(const char* reserved)
{
    if (reserved == nullptr || reserved[0] == '\0')
        return CYbError::Success();

    const CExtendedOptions options(reserved);
    // The masked copy is built only when level 2 is being logged, as masking scans the whole
    // string several times.
    if (CLogWriterInterface::instance()->isEnabled(2)) {
        const std::string masked = FsrMaskSecretOptions(reserved);
        FSR_LOG(2, "Parsing InitData reserved string [%s]", masked.c_str());
    }
    // Set by the first restore kind that takes the job: Hadoop, then Skiff sync, live block-level,
    // and database from a multiplexed backup. The later ones are then not considered.
    bool claimed = false;

    // Only the number 1 switches a flag on; 2 does not, which lets SolrIndexRestoreType carry two
    // kinds.
    auto flag = [&options](const char* key) { return options.getOptionAsInt(key) == 1; };

    const bool liveRestore = flag("fsLiveRestore");
    const bool blockLevelRestore = flag("fsBlockLevelRestore");
    m_bSkiffSyncRestore = flag("SkiffDriveRestore");
    m_nSkiffWebFolderId = options.getOptionAsInt("SkiffWebFolderID");
    m_nGreenplumRestoreOption = options.getOptionAsInt("GreenplumExtendedRestoreOption");
    m_bSkiffDownloadRestore = flag("SkiffDriveDownload");
    m_bUseIndexingV2 = flag("UseIndexingV2");
    m_bAutoMountShare = flag("OPT:automountshare");
    m_bDoNotUnmountShares = flag("OPT:donotunmountshares");

    if (m_bAutoMountShare)
        FSR_LOG(0, "This restore requires automatic mount of share for in-place restore");
    if (m_bDoNotUnmountShares)
        FSR_LOG(0, "Automatic mounted shares will not be unmounted, will be done by Controller");
    else
        FSR_LOG(0, "Automatic mounted shares will be unmounted");
    if (m_bUseIndexingV2)
        FSR_LOG(0, "Using Indexing V2");

    m_nHadoopDestInstanceId = options.getOptionAsUInt("HadoopInstance");
    if (m_nGreenplumRestoreOption != 0)
        FSR_LOG(0, "=============================== This is Greenplum Restore option [%s] =======================",
                m_nGreenplumRestoreOption == 1 ? "SEGMENT " : "JOBRESULTS");
    if (m_bSkiffDownloadRestore)
        FSR_LOG(0, "========================= This is Skiff Restore =========================");

    // The options inside this block are read only for a distributed restore. Without it their
    // members keep the values they had.
    m_bDistributedRestore = flag("DistributedRestore");
    if (m_bDistributedRestore) {
        m_bTimestampRestoreEnabled = flag("TimestampRestoreEnabled");
        FSR_LOG(0, "This is Distributed restore");
        m_bDistributedTimestampRestore = flag("DistributedRestoreTimestampPhase");
        m_bMultiNodeRestore = flag("DistributedMultiNodeRestore");
        FSR_LOG(0, "This is a distributed %s%srestore", m_bMultiNodeRestore ? "multinode " : "",
                m_bDistributedTimestampRestore ? "timestamp " : "");
        m_bVLRBackupCopyMultiStreamRestore = flag("DistributedVLRBackupCopyRestore");
        if (m_bVLRBackupCopyMultiStreamRestore)
            FSR_LOG(0, "This is Multi-Stream Volume level Restore from BackupCopy");
        // 2 selects the cloud and 1, tested below, the single node, so one string cannot set both.
        m_bSolrCloudRestore = options.getOptionAsInt("SolrIndexRestoreType") == 2;
        if (m_bSolrCloudRestore) {
            FSR_LOG(0, "This is Solr cloud restore");
            const std::string clientId = options.getOption("SolrCloudClientID");
            if (clientId.empty())
                FSR_LOG(0, "Missing solr cloud client id");
            else
                m_nSolrCloudClientId = LeadingDecimal(clientId);
        }
        m_bSolrDBRestore = flag("SolrIndexRestoreType");
        if (m_bSolrDBRestore)
            FSR_LOG(0, "This is single node Solr restore");
    }

    m_bExtentBasedRestore = flag("ExtentItemRestore");
    if (m_bExtentBasedRestore)
        FSR_LOG(0, "============ This is Extent based Restore ===========");
    m_bContentIndexingRestore = flag("ContentIndexingRestore");
    if (m_bContentIndexingRestore)
        FSR_LOG(0, "================ This is a content indexing restore ================");
    m_bHBaseRestore = flag("HBaseRestore");
    if (m_bHBaseRestore)
        FSR_LOG(0, "============ This is Apache HBase Restore ============");

    // There is no separate Hadoop flag: a destination instance id other than 0 is what makes this
    // a Hadoop restore.
    if (m_nHadoopDestInstanceId != 0) {
        FSR_LOG(0,
                "===========================  This is a Hadoop Restore (destination instance ID=%lu "
                "==================================",
                static_cast<unsigned long>(m_nHadoopDestInstanceId));
        m_bHadoopRestore = true;
        claimed = true;
        FSR_LOG(0, "Holes will be restored as flat");
        bool replicate = false;
        // Both the lookup's result and the value it fills in must be true, so the default is no
        // replication.
        m_bReplicateHadoopExtentsAfterConcat =
            ZBPlatformInfo::getBoolean("FileSystemAgent", "nReplicateHadoopExtentsAfterConcat", replicate) &&
            replicate;
        if (m_bReplicateHadoopExtentsAfterConcat)
            FSR_LOG(0, "Hadoop largefile extents will be replicated after concat");
    }

    m_bCassandraRestore = flag("CassandraRestore");
    m_bCassandraStagedRestore = flag("CassandraStagedRestore");
    m_bSplunkRestore = flag("SplunkRestore");
    m_bMongoDbRestore = flag("MongoDbRestore");
    const std::string mongoLogPath = options.getOption("MongoDbLogRestore");
    // A refused path leaves the member unchanged and parsing goes on.
    if (AcceptPathValue("MongoDbLogRestore", mongoLogPath))
        m_mongoDbLogRestorePath = mongoLogPath;
    if (m_bMongoDbRestore)
        FSR_LOG(0, "MongoDb restores [%d]", 1);
    if (!m_mongoDbLogRestorePath.empty())
        FSR_LOG(0, "MongoDb Log Restore Path: %s", m_mongoDbLogRestorePath.c_str());
    if (m_bSplunkRestore)
        FSR_LOG(0, "This is a Splunk restore");

    if (m_bCassandraRestore) {
        FSR_LOG(0, " Cassandra restores [%d]", 1);
        const std::string dataDirs = options.getOption("CassandraRestoreDataDirectory");
        FSR_LOG(0, " Cassandra data directory [%s]", dataDirs.c_str());
        FillPairList(dataDirs, m_cassandraDataDirs);
        FillKeyspaceList(options.getOption("CassandraMeta"), m_cassandraTableDirs);
    }
    if (m_bCassandraStagedRestore) {
        FSR_LOG(0, " Cassandra staged restores [%d]", 1);
        const std::string stagingDirs = options.getOption("CassandraStagedRestoreStagingLoc");
        FSR_LOG(0, " Cassandra staging directory [%s]", stagingDirs.c_str());
        FillPairList(stagingDirs, m_cassandraStagingDirs);
    }

    if (!claimed && m_bSkiffSyncRestore) {
        // Returning here leaves the members set so far in place and the options below unread. A
        // Hadoop restore does not get this far, so its folder id is not checked.
        if (m_nSkiffWebFolderId == 0) {
            return FXErrorUtil::ErrorWin32(FXLOC, 0x65b, "Skiff sync restore recived 0 as WebFolderID");
        }
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        FSR_LOG(0, "===========================   This is a Skiff Sync Restore for WebFolder(%d) ============================",
                m_nSkiffWebFolderId);
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        claimed = true;
    }

    if (!claimed && liveRestore && blockLevelRestore) {
        const std::string xml = options.getOption("SnapMountXMLParams");
        if (!xml.empty()) {
            // XML that fails the check does not claim the job, so the multiplexed backup option
            // below can still take it.
            if (IsValidBlockLevelMountInfoXml(xml)) {
                m_bFsBlockLevelLiveRestore = true;
                claimed = true;
            } else {
                FSR_LOG(-1,
                        "Failed to unserialize XML string [%s], though the options of Live Block Level restores "
                        "were set, restore may fail!!!",
                        xml.c_str());
            }
        }
    }

    if (!claimed && flag("DBRestoreFromMultiplexedBackup")) {
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        FSR_LOG(0, "Restore of DB from multiplexed backup ");
        FSR_LOG(0, "%s", kEqualsLine.c_str());
        setDBRestoreFromMultiplexedBackup(true);
        claimed = true;
    }

    // Read whichever kind has claimed the job, since it only adds a directory and does not choose
    // a kind.
    const std::string walDir = options.getOption("pgSrcWalDir");
    if (AcceptPathValue("pgSrcWalDir", walDir))
        m_pgSrcWalDir = walDir;
    if (!m_pgSrcWalDir.empty())
        FSR_LOG(0, "Postgres Log restore : Source Wal directory = %s", m_pgSrcWalDir.c_str());

    return CYbError::Success();
}
