/*
 * Reads and writes the engine's settings, an ini-style file that one SettingsStore keeps in memory
 * and parses again when its path or its identity on disk changes, with overrides held in the
 * process laid on top. The public getters ask that store, turn the text into numbers, booleans,
 * strings or directories, and note a missing or malformed setting in a per-thread error number.
 * Writers go through SettingsStore::modify, which edits the text line by line, replaces the file
 * by rename and marks the memory copy stale. The user the process was loaded as decides the rest:
 * root believes only settings that pass the ZbTrustedFile check and makes its record directories
 * by the same rule, while other users work by plain path.
 */
#include "platform/records/ZBPlatformInfo.h"

#include "platform/host/ZbTrustedFile.h"
#include "platform/records/LogWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const char* const kDefaultSettingsPath = "/etc/fsrestore/settings.ini";
// Base directory of root, and of any user once a settings file exists; see
// ZBPI_Base::getBaseDirectory for the other cases.
const char* const kDefaultRoot = "/var/lib/fsrestore";
const char* const kDefaultFocus = "default";

// Holds errno values. Success never resets it, so it means something only right after a call on
// the same thread has failed.
thread_local unsigned long t_lastError = 0;

// The user the process runs as. A thread that writes a job's items may take
// another user's ids for a while; the engine's own directories stay the
// process's, so the user is taken once, when the library is loaded, before
// any thread has changed its ids.
uid_t processUser()
{
    // A static inside the function rather than a plain global: an initialiser elsewhere that runs
    // earlier and calls this still gets a set value, and the first call fixes it for good.
    static const uid_t uid = ::geteuid();
    return uid;
}
// Nothing reads this variable; initialising it is what forces the first call while the library
// loads.
[[maybe_unused]] const uid_t g_processUserAtLoad = processUser();

// $XDG_STATE_HOME/fsrestore, else ~/.local/state/fsrestore; "" when the
// user has no home directory to speak of.
std::string userBaseDirectory()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // The variable names an absolute path or is to be ignored.
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/fsrestore";
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
        home = h;
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        // The strings in `pw` point into this buffer, so the directory is copied to `home` while
        // it lives. If the entry does not fit, the call fails and `home` stays empty.
        std::vector<char> buf(16384);
        if (::getpwuid_r(processUser(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    // One slash is kept so that the test below recognises the root directory: "/home/u//" becomes
    // "/home/u", while "//" becomes "/" and is refused.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (home.empty() || home == "/")
        return std::string();
    return home + "/.local/state/fsrestore";
}

// Carriage returns count as blanks, so a file with CRLF line ends reads the same as one with LF.
// Text of blanks alone gives "".
std::string trim(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

// Strings handed out as const char* must stay valid for the process; the set
// grows only by distinct values, so it stays small.
const char* intern(const std::string& s)
{
    static std::mutex mu;
    static std::set<std::string> pool;
    std::lock_guard<std::mutex> lock(mu);
    // A std::set never moves its elements, so pointers handed out earlier stay valid while the
    // pool grows, and equal texts share one pointer.
    return pool.insert(s).first->c_str();
}

// Accepts decimal digits, or "0x" and hexadecimal digits, with no sign or blank; `out` is written
// only on success. A leading zero does not mean octal: "010" is ten. "0x" alone is too short for
// the prefix test, is then read as decimal, and fails on the 'x'.
bool parseNumber(const std::string& text, unsigned long& out)
{
    if (text.empty())
        return false;
    size_t i = 0;
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    unsigned long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With a 64-bit
        // long the largest value is 18446744073709551615: after 1844674407370955161 a digit 5
        // gives a limit of 1844674407370955161 and passes, while a digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (~0UL - digit) / base)
            return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

// What tells one state of the settings file from another. A file put in place by rename has
// another inode even if its size and time are equal. Two absent files compare equal, so a missing
// file is not parsed again on each lookup.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;

    bool operator==(const FileIdentity& o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtimeNs == o.mtimeNs;
    }
};

// Follows symbolic links, so a change of the file a link points to is noticed. Any failure of
// stat, not just a missing file, leaves `exists` false.
FileIdentity identityOf(const std::string& path)
{
    FileIdentity id;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        // Whole nanoseconds, so that two writes within one second still differ where the file
        // system records them so finely.
        id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return id;
}

bool readWholeFd(int fd, std::string& out, int& err);

// `err` is set only on failure; the descriptor is closed by readWholeFd on each of its ways out.
bool readWholeFile(const std::string& path, std::string& out, int& err)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    return readWholeFd(fd, out, err);
}

// Reads and closes fd.
bool readWholeFd(int fd, std::string& out, int& err)
{
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Taken before the close, which may change errno.
            err = errno;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// A final newline does not yield an extra empty line: "a\nb\n" gives two lines. Carriage returns
// stay in the lines, so modify writes untouched lines back with them.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // Without this a byte order mark would sit before the '[' of a first header, and parseLine
    // would not see a section there.
    if (!lines.empty() && lines[0].compare(0, 3, "\xEF\xBB\xBF") == 0)
        lines[0].erase(0, 3);
    return lines;
}

// Other covers blank lines, comments and lines of no known form. Readers pass over them; modify
// copies them unchanged.
enum class LineKind { Other, Section, Entry };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    std::string name;  // section name or key
    std::string value; // value of an entry
};

// The first '=' divides key from value, so "a=b=c" is key "a" with value "b=c". Only a whole line
// can be a comment: "x = 1 ; y" has the value "1 ; y". Text after the ']' of a header is ignored.
ParsedLine parseLine(const std::string& raw)
{
    ParsedLine p;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return p;
    // A header without its ']' is of kind Other, so the entries after it still belong to the
    // section before it.
    if (line[0] == '[') {
        size_t close = line.find(']');
        if (close == std::string::npos)
            return p;
        p.kind = LineKind::Section;
        p.name = trim(line.substr(1, close - 1));
        return p;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return p;
    p.kind = LineKind::Entry;
    p.name = trim(line.substr(0, eq));
    p.value = trim(line.substr(eq + 1));
    return p;
}

using Key = std::pair<std::string, std::string>;

// The process's one copy of the settings. Public methods take m_mu, and the helpers named
// "Locked", like the normalising ones, expect it held. The mutex is not recursive, so a helper
// must not call a public method.
class SettingsStore {
public:
    static SettingsStore& get()
    {
        static SettingsStore store;
        return store;
    }

    // An empty path goes back to the environment variable or the default. Overrides stay in force,
    // and the file is read at the next access, not here.
    void setPath(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_explicitPath = path;
        m_loaded = false;
    }

    std::string path()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return currentPathLocked();
    }

    // Whether the settings file exists (readable or not).
    bool fileExists()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        refreshLocked();
        return m_identity.exists;
    }

    // Why the settings file is not believed; empty when it is (or is absent).
    std::string refusal()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        refreshLocked();
        return m_refusal;
    }

    // For a change that leaves path, inode, size and time as they were, which refreshLocked cannot
    // notice by itself.
    void invalidate()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_loaded = false;
    }

    // A value of nullopt hides the key: lookup then reports it as absent, whatever the file says.
    void setOverride(const Key& key, std::optional<std::string> value)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // The file must be current before the key is normalised, since the focus that normalising
        // strips may come from it. Otherwise the override could be filed under a name that lookup
        // does not ask for.
        refreshLocked();
        m_overrides[normalizedKey(key)] = std::move(value);
    }

    void removeOverride(const Key& key)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        refreshLocked();
        m_overrides.erase(normalizedKey(key));
    }

    void clearOverrides()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_overrides.clear();
    }

    std::optional<std::string> lookup(const std::string& section, const std::string& key)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        refreshLocked(); // first: the focus used to normalise comes from the file
        Key k = normalizedKey(Key(section, key));
        auto ov = m_overrides.find(k);
        // An override ends the search even when it holds nullopt; falling through to the file
        // would undo the hiding.
        if (ov != m_overrides.end())
            return ov->second;
        auto it = m_values.find(k);
        if (it == m_values.end())
            return std::nullopt;
        return it->second;
    }

    // Rewrites the file with key set to value (or removed when value is
    // empty optional). Returns 0 or an errno value.
    int modify(const std::string& section, const std::string& key,
               const std::optional<std::string>& value);

private:
    // Decided anew on each refresh, so a change of the environment variable takes effect at the
    // next access. An empty variable counts as unset.
    std::string currentPathLocked() const
    {
        if (!m_explicitPath.empty())
            return m_explicitPath;
        const char* env = std::getenv("FSRESTORE_SETTINGS");
        if (env != nullptr && *env != '\0')
            return env;
        return kDefaultSettingsPath;
    }

    // The focus comes from the file itself; read it from the raw values so
    // that normalising never recurses into a lookup.
    std::string focusLocked() const
    {
        // Looked up under the plain key, without normalising, since normalising itself calls this
        // function. An empty override does not count and leaves the choice to the file, then to
        // the default.
        auto ov = m_overrides.find(Key("Base", "sFocusName"));
        if (ov != m_overrides.end() && ov->second && !ov->second->empty())
            return *ov->second;
        auto it = m_values.find(Key("Base", "sFocusName"));
        if (it != m_values.end() && !it->second.empty())
            return it->second;
        return kDefaultFocus;
    }

    // Drops the "Tessal/<focus>/" prefix so that both spellings of a section meet in one key. With
    // the focus "default", "Tessal/default/EventManager" becomes "EventManager";
    // "Tessal/other/EventManager" and a bare "Tessal/default" stay as they are.
    std::string normalizeSection(const std::string& section) const
    {
        static const std::string prefix = "Tessal/";
        if (section.compare(0, prefix.size(), prefix) != 0)
            return section;
        std::string rest = section.substr(prefix.size());
        std::string focus = focusLocked();
        // The length test demands a name after the slash, and the slash test keeps "default2/X"
        // from matching the focus "default".
        if (rest.size() > focus.size() + 1 && rest.compare(0, focus.size(), focus) == 0 &&
            rest[focus.size()] == '/')
            return rest.substr(focus.size() + 1);
        return section;
    }

    Key normalizedKey(const Key& k) const { return Key(normalizeSection(k.first), k.second); }

    // Costs one stat when nothing changed. Otherwise the old values are dropped before reading, so
    // a file that is gone or refused leaves no settings behind, only overrides.
    void refreshLocked()
    {
        std::string path = currentPathLocked();
        FileIdentity id = identityOf(path);
        if (m_loaded && path == m_loadedPath && id == m_identity)
            return;
        m_values.clear();
        m_refusal.clear();
        m_loadedPath = path;
        // This identity was taken before the read, so a file changed during it compares different
        // on the next call and is read again.
        m_identity = id;
        // Set before the read on purpose: a refused or unreadable file is not tried again on each
        // lookup, but only once its identity changes or the store is invalidated.
        m_loaded = true;
        std::string text;
        if (!id.exists || !readBelieved(path, text))
            return;
        // Section names are normalised only after the whole file is in, since
        // the focus itself is one of its values.
        std::vector<std::pair<Key, std::string>> raw;
        std::string section;
        for (const std::string& line : splitLines(text)) {
            ParsedLine p = parseLine(line);
            if (p.kind == LineKind::Section)
                section = p.name;
            else if (p.kind == LineKind::Entry)
                raw.emplace_back(Key(section, p.name), p.value);
        }
        // First pass: only the focus goes in, because normalizedKey in the second pass needs it,
        // wherever in the file it stands.
        for (auto& [k, v] : raw)
            if (k.first == "Base" && k.second == "sFocusName")
                m_values[k] = v;
        // Of several lines for one key the last wins, also when they stand under the two spellings
        // of a section.
        for (auto& [k, v] : raw)
            m_values[normalizedKey(k)] = v;
    }

    // The file's text. Root believes only a file that nobody but root can
    // change, on a path nobody but root can change (the rule of the
    // programs it runs), and reads the very file checked: the settings say
    // where root writes its records and what it removes. Any other user
    // reads their own choice.
    bool readBelieved(const std::string& path, std::string& text)
    {
        int err = 0;
        // The error is dropped here: a file the user cannot read just gives no values, and
        // m_refusal stays empty.
        if (processUser() != 0)
            return readWholeFile(path, text, err);
        std::string why;
        const int checked = ZbTrustedFile::open(path, ZbTrustedFile::Kind::Settings, why);
        if (checked < 0) {
            m_refusal = "the settings file " + path + " is not used: " + why;
            return false;
        }
        // Opening through /proc reaches the file that `checked` holds, even if the path names
        // another by now. That is why `checked` is closed only afterwards.
        const int fd = ::open(("/proc/self/fd/" + std::to_string(checked)).c_str(), O_RDONLY | O_CLOEXEC);
        ::close(checked);
        if (fd < 0) {
            m_refusal = "the settings file " + path + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (!readWholeFd(fd, text, err)) {
            m_refusal = "the settings file " + path + " cannot be read: " + std::strerror(err);
            return false;
        }
        return true;
    }

    // Guards all the members below.
    std::mutex m_mu;
    // Belongs to the last load; refreshLocked clears it before it reads again.
    std::string m_refusal;
    std::string m_explicitPath;
    bool m_loaded = false;
    std::string m_loadedPath;
    FileIdentity m_identity;
    // Keys are normalised with the focus in force at the load.
    std::map<Key, std::string> m_values;
    // Kept apart from m_values so that overrides outlive a reload; nullopt marks a hidden key.
    std::map<Key, std::optional<std::string>> m_overrides;
};

// Lets through only names that parseLine reads back unchanged: a bracket would end a header early,
// an '=' would split a key, and a key starting with '#', ';' or '[' would turn its line into a
// comment or a header. An empty section passes; it stands for the lines before the first header.
bool validName(const std::string& s, bool isSection)
{
    if (s != trim(s))
        return false;
    for (char c : s) {
        if (c == '\n' || c == '\r' || c == '\0')
            return false;
        if (isSection && (c == '[' || c == ']'))
            return false;
        if (!isSection && c == '=')
            return false;
    }
    if (!isSection && !s.empty() && (s[0] == '#' || s[0] == ';' || s[0] == '['))
        return false;
    return true;
}

// Works upwards by recursion: for "/a/b/c.ini" it looks at "/a/b", then at "/a", and makes what is
// absent on the way back. A parent that exists but is no directory gives false.
bool makeParentDirs(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string dir = path.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!makeParentDirs(dir))
        return false;
    // EEXIST means that someone else made the directory since the stat above, which serves as
    // well.
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Edits lines rather than writing out m_values, so comments, blank lines and other sections
// survive. Overrides are not touched: one for the same key still hides the value stored here. The
// lock is held throughout, so writers within the process do not lose each other's changes.
int SettingsStore::modify(const std::string& section, const std::string& key,
                          const std::optional<std::string>& value)
{
    std::lock_guard<std::mutex> lock(m_mu);
    refreshLocked(); // the focus used below comes from the current file
    // A file root does not believe is not one root rewrites either.
    if (!m_refusal.empty())
        return EPERM;
    const std::string path = currentPathLocked();
    // Normalised like the headers below, so a section is found under either of its spellings.
    const std::string target = normalizeSection(section);

    std::string text;
    int err = 0;
    bool existed = true;
    // Any error but a missing file stops here; going on with empty text would replace a file that
    // could not be read by one holding a single key.
    if (!readWholeFile(path, text, err)) {
        if (err != ENOENT)
            return err;
        existed = false;
    }
    // A key removed from no file is gone already: no file is made, since
    // whether there is one decides the base directory of a user who is not
    // root.
    if (!existed && !value)
        return 0;

    std::vector<std::string> lines = splitLines(text);
    std::string current;
    // Lines before the first header belong to the section without a name.
    bool inTarget = target.empty();
    // The section without a name needs no header, so it counts as seen from the start, and a new
    // key for it can go to the top of the file.
    bool sectionSeen = target.empty();
    bool replaced = false;
    size_t insertAt = 0; // after the last entry of the target section
    std::vector<std::string> out;
    out.reserve(lines.size() + 3);
    for (const std::string& line : lines) {
        ParsedLine p = parseLine(line);
        if (p.kind == LineKind::Section) {
            current = p.name;
            inTarget = normalizeSection(current) == target;
            out.push_back(line);
            if (inTarget) {
                sectionSeen = true;
                // Lets a section without entries take the new key right below its header. If the
                // section occurs more than once, its last occurrence gets the key.
                insertAt = out.size();
            }
            continue;
        }
        if (inTarget && p.kind == LineKind::Entry && p.name == key) {
            // The first line with the key is rewritten in place and later ones are dropped. They
            // must go, since the reader takes the last one and would return the old value.
            if (value && !replaced) {
                out.push_back(key + "=" + *value);
                replaced = true;
                insertAt = out.size();
            }
            continue; // removed, or a later duplicate of a replaced key
        }
        out.push_back(line);
        // Only entries move the position, so a new key lands before trailing blanks and comments.
        // Adding y to the lines "[A]", "x=1", "", "[B]" finds insertAt 2 and puts it between "x=1"
        // and the blank line.
        if (inTarget && p.kind == LineKind::Entry)
            insertAt = out.size();
    }
    if (value && !replaced) {
        if (sectionSeen) {
            out.insert(out.begin() + static_cast<long>(insertAt), key + "=" + *value);
        } else {
            if (!out.empty() && !trim(out.back()).empty())
                out.push_back("");
            out.push_back("[" + target + "]");
            out.push_back(key + "=" + *value);
        }
    }

    std::string newText;
    for (const std::string& l : out) {
        newText += l;
        newText += '\n';
    }
    // Leaving the file alone keeps its identity, so no reader has to parse it again.
    if (existed && newText == text)
        return 0;

    mode_t mode = 0600;
    struct stat st;
    // The new file takes the old one's place, so it must carry the old permission bits; a newly
    // made settings file gets 0600.
    if (existed && ::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (!existed && !makeParentDirs(path))
        return errno != 0 ? errno : ENOTDIR;

    // Made beside the target so that the rename stays within one file system. It then replaces the
    // name in one step, and a reader sees either the whole old text or the whole new one.
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    int fd = ::mkostemp(tmpName.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = 0;
    if (::fchmod(fd, mode) != 0)
        rc = errno;
    size_t done = 0;
    while (rc == 0 && done < newText.size()) {
        // A write may take less than asked for, so the loop goes on from `done` until all is out
        // or an error stops it.
        ssize_t n = ::write(fd, newText.data() + done, newText.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The data must be on disk before the rename; otherwise a crash could leave the settings name
    // on a file whose contents were never written.
    if (rc == 0 && ::fsync(fd) != 0)
        rc = errno;
    // A failed close counts too, since some file systems report a write error only then. An
    // earlier error keeps precedence.
    if (::close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc == 0 && ::rename(tmpName.data(), path.c_str()) != 0)
        rc = errno;
    if (rc != 0)
        ::unlink(tmpName.data());
    // Done on failure as well, so that the next access reads whatever now stands at the path.
    m_loaded = false;
    return rc;
}

// The store's lookup, with a missing or hidden key noted as ENOENT for getLastError. The typed
// getters use this one; the directory and focus functions ask the store directly and so leave the
// error number alone for a key that has a default.
std::optional<std::string> lookup(const std::string& section, const std::string& key)
{
    std::optional<std::string> v = SettingsStore::get().lookup(section, key);
    if (!v)
        t_lastError = ENOENT;
    return v;
}

std::string stripTrailingSlashes(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// A directory setting: its value, or the default under the root; nullopt
// when the key is deliberately set empty.
std::optional<std::string> directorySetting(const char* section, const char* key,
                                            const char* leaf)
{
    std::optional<std::string> v = SettingsStore::get().lookup(section, key);
    if (v) {
        // An empty value switches the directory off, unlike an absent or hidden key, which gets
        // the default below.
        if (v->empty()) {
            t_lastError = ENOENT;
            return std::nullopt;
        }
        return stripTrailingSlashes(*v);
    }
    std::string root = ZBPI_Base::getBaseDirectory();
    // Avoids a double slash when the base is the root directory: "/" gives "/log",
    // "/var/lib/fsrestore" gives "/var/lib/fsrestore/log".
    if (root != "/")
        root += '/';
    root += leaf;
    return root;
}

} // namespace

// --- ZBPlatformInfo ---------------------------------------------------------

void ZBPlatformInfo::setSettingsPath(const std::string& path)
{
    SettingsStore::get().setPath(path);
}

std::string ZBPlatformInfo::getSettingsPath()
{
    return SettingsStore::get().path();
}

void ZBPlatformInfo::reload()
{
    SettingsStore::get().invalidate();
}

std::string ZBPlatformInfo::getSettingsRefusal()
{
    return SettingsStore::get().refusal();
}

// The value is taken as given, without the checks and trimming of setString, and lasts until it is
// removed or the process ends. The file is not written.
void ZBPlatformInfo::setOverride(const std::string& section, const std::string& key,
                                 const std::string& value)
{
    SettingsStore::get().setOverride(Key(section, key), value);
}

// Getters with a default fall back to it for a hidden key, just as for one the file does not hold.
void ZBPlatformInfo::hideKey(const std::string& section, const std::string& key)
{
    SettingsStore::get().setOverride(Key(section, key), std::nullopt);
}

void ZBPlatformInfo::removeOverride(const std::string& section, const std::string& key)
{
    SettingsStore::get().removeOverride(Key(section, key));
}

void ZBPlatformInfo::clearOverrides()
{
    SettingsStore::get().clearOverrides();
}

// getLastError tells the two failures apart: ENOENT for no such key, EINVAL for text that is no
// number. `out` is unchanged in both.
bool ZBPlatformInfo::getNumber(const std::string& section, const std::string& key,
                               unsigned long& out)
{
    std::optional<std::string> v = lookup(section, key);
    if (!v)
        return false;
    if (!parseNumber(*v, out)) {
        t_lastError = EINVAL;
        return false;
    }
    return true;
}

bool ZBPlatformInfo::getNumber(const std::string& section, const std::string& key,
                               unsigned long* out)
{
    unsigned long v = 0;
    // A null pointer fails before the lookup, so the error number is not set for it.
    if (out == nullptr || !getNumber(section, key, v))
        return false;
    *out = v;
    return true;
}

bool ZBPlatformInfo::getNumber(const std::string& section, const std::string& key,
                               unsigned int* out)
{
    unsigned long v = 0;
    if (out == nullptr || !getNumber(section, key, v))
        return false;
    *out = static_cast<unsigned int>(v & 0xffffffffUL);
    return true;
}

bool ZBPlatformInfo::getString(const std::string& section, const std::string& key,
                               std::string& out)
{
    std::optional<std::string> v = lookup(section, key);
    if (!v)
        return false;
    out = *v;
    return true;
}

bool ZBPlatformInfo::getString(const std::string& section, const std::string& key,
                               char* buffer, size_t size)
{
    std::optional<std::string> v = lookup(section, key);
    if (!v)
        return false;
    // The terminating NUL needs room too: a value of 5 characters wants a size of at least 6. A
    // value that does not fit is refused whole, and the buffer is left untouched.
    if (buffer == nullptr || v->size() + 1 > size) {
        t_lastError = ENAMETOOLONG;
        return false;
    }
    std::memcpy(buffer, v->c_str(), v->size() + 1);
    return true;
}

// Takes the words below in any letter case, or a number, where anything but zero is true. Other
// text fails with EINVAL and leaves `out` as it was.
bool ZBPlatformInfo::getBoolean(const std::string& section, const std::string& key, bool& out)
{
    std::optional<std::string> v = lookup(section, key);
    if (!v)
        return false;
    std::string s;
    // Lowered by hand for ASCII only, so the locale has no say. Hexadecimal numbers survive it,
    // since parseNumber takes either case.
    for (char c : *v)
        s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (s == "true" || s == "yes" || s == "on" || s == "y") {
        out = true;
        return true;
    }
    if (s == "false" || s == "no" || s == "off" || s == "n") {
        out = false;
        return true;
    }
    unsigned long n = 0;
    if (parseNumber(s, n)) {
        out = n != 0;
        return true;
    }
    t_lastError = EINVAL;
    return false;
}

bool ZBPlatformInfo::setString(const std::string& section, const std::string& key,
                               const std::string& value, int /*type*/)
{
    // A value with a line break would become several lines in the file, and one with blanks at its
    // ends would come back trimmed, so both are refused instead of being stored altered.
    if (!validName(section, true) || !validName(key, false) ||
        value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos || value != trim(value)) {
        t_lastError = EINVAL;
        FSR_LOG(-1, "Refusing to store setting [%s]/[%s]: invalid characters", section.c_str(),
                key.c_str());
        return false;
    }
    int rc = SettingsStore::get().modify(section, key, value);
    if (rc != 0) {
        t_lastError = static_cast<unsigned long>(rc);
        FSR_LOG(-1, "Cannot store setting [%s]/[%s] in [%s]: %s", section.c_str(), key.c_str(),
                getSettingsPath().c_str(), std::strerror(rc));
        return false;
    }
    return true;
}

bool ZBPlatformInfo::delRegField(const std::string& section, const std::string& key)
{
    if (!validName(section, true) || !validName(key, false)) {
        t_lastError = EINVAL;
        return false;
    }
    // An empty optional asks modify to drop the key. A key or a file that is not there counts as
    // success.
    int rc = SettingsStore::get().modify(section, key, std::nullopt);
    if (rc != 0) {
        t_lastError = static_cast<unsigned long>(rc);
        FSR_LOG(-1, "Cannot remove setting [%s]/[%s] from [%s]: %s", section.c_str(), key.c_str(),
                getSettingsPath().c_str(), std::strerror(rc));
        return false;
    }
    return true;
}

const char* ZBPlatformInfo::getPhysicalMachine()
{
    const char* name = ZBPI_Focus::getFocusClientName(true);
    return (name != nullptr && *name != '\0') ? name : nullptr;
}

unsigned long ZBPlatformInfo::getLastError()
{
    return t_lastError;
}

// --- ZBPI_Base --------------------------------------------------------------

std::string ZBPI_Base::getBaseDirectory()
{
    // Asks the store directly: directorySetting builds its defaults on this function, so using it
    // here would recurse. An empty value counts as absent, since the other directories need some
    // root.
    std::optional<std::string> v = SettingsStore::get().lookup("Base", "dBASEHOME");
    if (v && !v->empty())
        return stripTrailingSlashes(*v);
    // The installation's directory is root's. Without a settings file (no
    // installation), any other user keeps the engine's files in a directory
    // of their own.
    if (processUser() == 0 || SettingsStore::get().fileExists())
        return kDefaultRoot;
    const std::string own = userBaseDirectory();
    return own.empty() ? std::string(kDefaultRoot) : own;
}

const char* ZBPI_Base::getTessalTempDirectory()
{
    std::optional<std::string> d = directorySetting("Base", "dTESSALTEMPDIR", "tmp");
    // Interned because callers get a bare pointer; nullptr when the setting is deliberately empty.
    return d ? intern(*d) : nullptr;
}

std::string ZBPI_Base::getLogDirectory()
{
    return directorySetting("EventManager", "dEVLOGDIR", "log").value_or(std::string());
}

std::string ZBPI_Base::getJobResultsDirectory()
{
    return directorySetting("Base", "dJOBRESULTS", "jobresults").value_or(std::string());
}

std::string ZBPI_Base::getAgentDirectory()
{
    return directorySetting("Base", "dAGENTHOME", "agent").value_or(std::string());
}

std::string ZBPI_Base::getInstallDirectory()
{
    return directorySetting("Base", "dINSTALLDIR", "install").value_or(std::string());
}

std::string ZBPI_Base::getTaskDirectory()
{
    return directorySetting("Base", "dTASKDIR", "tasks").value_or(std::string());
}

namespace {

// Any other user's directories, and root's elsewhere: made by path.
bool createByPath(const std::string& dir);

// The noun names the directory in the text ownDirectoriesRefusal returns.
struct OwnDirectory {
    const char* noun;
    std::string path;
};

// The directories the engine keeps its records in, as the settings name them.
std::vector<OwnDirectory> ownDirectories()
{
    // A path is "" where its setting is empty, and users of the list must allow for that. With
    // default settings the other directories lie below the base directory, so that one entry
    // covers them.
    return {{"base directory", ZBPI_Base::getBaseDirectory()},
            {"job results directory", ZBPI_Base::getJobResultsDirectory()},
            {"log directory", ZBPI_Base::getLogDirectory()},
            {"agent directory", ZBPI_Base::getAgentDirectory()}};
}

// Compares whole path components: "/var/log/x" is below "/var/log", but "/var/log2" is not. An
// empty `top` matches nothing, so a directory switched off does not claim every path.
bool atOrBelow(const std::string& dir, const std::string& top)
{
    if (top.empty() || dir.compare(0, top.size(), top) != 0)
        return false;
    return dir.size() == top.size() || dir[top.size()] == '/' || top == "/";
}

// Directories of root's records that passed the walk, with what they were.
// Nobody but root can change a directory that passed, nor anything above
// it, so the same inode at the same path is the same directory: later
// calls (one per journal record) cost a stat, as before.
struct CheckedDirectories {
    std::mutex lock;
    std::map<std::string, std::pair<dev_t, ino_t>> seen;
};

CheckedDirectories& checkedDirectories()
{
    // Never deleted, so code that still runs while the process exits can use it.
    static CheckedDirectories* checked = new CheckedDirectories;
    return *checked;
}

bool createTrusted(const std::string& dir, std::string& why)
{
    CheckedDirectories& checked = checkedDirectories();
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        std::lock_guard<std::mutex> guard(checked.lock);
        const auto known = checked.seen.find(dir);
        if (known != checked.seen.end() && known->second == std::make_pair(st.st_dev, st.st_ino))
            return true;
    }
    int error = 0;
    const int fd = ZbTrustedFile::openDirectory(dir, 0750, why, &error);
    if (fd < 0) {
        // Callers of createDirectories may report errno, so it is set on this path too, with EPERM
        // where the walk gave no number.
        errno = error != 0 ? error : EPERM;
        return false;
    }
    // Taken from the descriptor that passed the walk, not from the path again, so the entry
    // describes the directory that was checked.
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (known) {
        std::lock_guard<std::mutex> guard(checked.lock);
        checked.seen[dir] = std::make_pair(st.st_dev, st.st_ino);
    }
    return true;
}

} // namespace

bool ZBPI_Base::createDirectories(const std::string& dir)
{
    std::string why;
    return createDirectories(dir, why);
}

std::string ZBPI_Base::ownDirectoriesRefusal()
{
    if (processUser() != 0)
        return std::string();
    // Comes first because with a refused file the directories below would be judged by defaults,
    // not by what the settings name.
    std::string refusal = getSettingsRefusal();
    if (!refusal.empty())
        return refusal;
    for (const OwnDirectory& own : ownDirectories()) {
        if (own.path.empty())
            continue;
        // What does not exist yet is made under the same rule when a job
        // needs it; what exists must pass now.
        std::string why;
        int error = 0;
        const int fd = ZbTrustedFile::openDirectory(own.path, 0, why, &error);
        if (fd >= 0)
            ::close(fd);
        else if (error != ENOENT)
            return "the " + std::string(own.noun) + " " + own.path + " is not used: " + why;
    }
    return std::string();
}

bool ZBPI_Base::createDirectories(const std::string& dir, std::string& why)
{
    why.clear();
    if (dir.empty()) {
        why = "no directory is named";
        return false;
    }
    // Only root's record directories, and what lies below them, take the checked way; anything
    // else root asks for is made by path like any other user's.
    if (processUser() == 0) {
        // Without trailing slashes one directory has one entry among the checked ones, and the
        // comparison by components works.
        const std::string plain = stripTrailingSlashes(dir);
        for (const OwnDirectory& own : ownDirectories())
            if (atOrBelow(plain, own.path))
                return createTrusted(plain, why);
    }
    if (!createByPath(dir)) {
        why = "[" + dir + "]: " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// Makes absent parents first, by recursion. An existing path is accepted if it is a directory,
// also through a symbolic link.
bool createByPath(const std::string& dir)
{
    if (dir.empty())
        return false;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !createByPath(dir.substr(0, slash)))
        return false;
    if (::mkdir(dir.c_str(), 0750) == 0)
        return true;
    // Covers a directory made by someone else since the stat above, and a name with a trailing
    // slash: for "a/b/" the recursion has already made "a/b", so mkdir reports EEXIST. Something
    // there that is no directory still fails.
    return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// --- ZBPI_Focus -------------------------------------------------------------

const char* ZBPI_Focus::getFocusClientName(bool /*refresh*/)
{
    std::optional<std::string> v = SettingsStore::get().lookup("Base", "sClientName");
    if (v && !v->empty())
        return intern(*v);
    // Zeroed, with the last byte kept out of the call, so the text is terminated even if the host
    // name is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    // "" when the host name cannot be had, never nullptr; getPhysicalMachine turns that into
    // nullptr.
    return intern(host);
}

const char* ZBPI_Focus::getFocus()
{
    std::optional<std::string> v = SettingsStore::get().lookup("Base", "sFocusName");
    return intern(v && !v->empty() ? *v : std::string(kDefaultFocus));
}

bool ZBPI_Focus::setFocus(const std::string& focus)
{
    // Switches nothing: it only confirms that the focus asked for is the one already in force, and
    // fails with ENOENT for any other.
    if (focus == getFocus())
        return true;
    t_lastError = ENOENT;
    return false;
}

// --- ZBPI_CommClient, ZBPI_MediaAgent, ZBPI_FileSystemAgent -----------------

const char* ZBPI_CommClient::getJobResultsDirectory(const std::string& /*clientName*/)
{
    std::string d = ZBPI_Base::getJobResultsDirectory();
    return d.empty() ? nullptr : intern(d);
}

bool ZBPI_MediaAgent::isValid()
{
    bool on = false;
    // A missing or malformed setting counts as no.
    return getBoolean("Base", "bMediaAgent", on) && on;
}

unsigned long ZBPI_MediaAgent::getDMMaxMountRetry(bool /*refresh*/)
{
    unsigned long v = 0;
    // 0 stands for a missing or malformed number as well as for a stored zero.
    return getNumber("MediaAgent", "nDMMaxMountRetry", v) ? v : 0;
}

unsigned long ZBPI_MediaAgent::getDMMaxRetrySleepTime(bool /*refresh*/)
{
    unsigned long v = 0;
    return getNumber("MediaAgent", "nDMMaxRetrySleepTime", v) ? v : 0;
}

unsigned long ZBPI_MediaAgent::getDMRetrySleepSeconds()
{
    unsigned long v = 0;
    return getNumber("MediaAgent", "nDMRetrySleepSeconds", v) ? v : 0;
}

int ZBPI_FileSystemAgent::invalidApplicationAgentType()
{
    // Returns 1 only when the agent directory is set empty, since an absent setting yields a
    // default path; otherwise 0.
    return ZBPI_Base::getAgentDirectory().empty() ? 1 : 0;
}

bool ZBPI_FileSystemAgent::getAgentDirectory(std::string& out)
{
    std::string d = ZBPI_Base::getAgentDirectory();
    if (d.empty())
        return false;
    out = d;
    return true;
}

bool ZBPI_FileSystemAgent::getJobResultsDirectory(std::string& out)
{
    std::string d = ZBPI_Base::getJobResultsDirectory();
    if (d.empty())
        return false;
    out = d;
    return true;
}

bool ZBPI_FileSystemAgent::getRemoveBeforeOpen()
{
    unsigned long v = 0;
    // Reads a number, not a boolean: "1" turns it on, while "yes" does not parse and leaves it
    // off.
    return getNumber("FileSystemAgent", "nRemoveBeforeOpen", v) && v != 0;
}

// --- ZBGlobalParam ----------------------------------------------------------

bool ZBGlobalParam::getProperty(const std::string& name, std::string& value, void* /*context*/)
{
    // Cleared first, so a failed lookup leaves "" here, where getString alone would keep the old
    // text.
    value.clear();
    return ZBPlatformInfo::getString("GlobalParam", name, value);
}

int ZBGlobalParam::getUpdateRecoverySec(unsigned long appType, std::string& seconds)
{
    // The key of the application type goes before the general one: for type 29
    // "nUpdateRecoverySec_29" is tried first. If it exists it is taken even when empty, and the
    // general key is not consulted.
    if (ZBPlatformInfo::getString("EventManager",
                                  "nUpdateRecoverySec_" + std::to_string(appType), seconds))
        return 0;
    if (ZBPlatformInfo::getString("EventManager", "nUpdateRecoverySec", seconds))
        return 0;
    return -1;
}

bool ZBGlobalParam::getUpdateRecoverySec(unsigned long appType, unsigned long& seconds)
{
    std::string text;
    unsigned long v = 0;
    // The text found must be a number; one that is not makes the call fail, without a second try
    // at the general key. `seconds` is written only on success.
    if (getUpdateRecoverySec(appType, text) != 0 || !parseNumber(text, v))
        return false;
    seconds = v;
    return true;
}
