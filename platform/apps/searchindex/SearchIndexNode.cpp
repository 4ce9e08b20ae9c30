/*
 * Reads the node file, checks it strictly and answers lookups of cores, collections and shards by
 * name. FsrReadSearchIndexNode opens and checks the file, reads it under a size limit and passes
 * the text to FsrParseSearchIndexNode, which checks the fields through Reader and then how the
 * entries fit together. Cores are parsed before collections because each shard must name a core
 * already known. The first problem ends the parse with false and a reason in `why`. The lookups
 * return pointers into the node's own lists, so they hold only while that node lives and its lists
 * stay unchanged.
 */
#include "platform/apps/searchindex/SearchIndexNode.h"

#include "common/PathText.h"
#include "platform/records/OwnJson.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace {

using nlohmann::json;

// Applied twice, to the size fstat reports and to the bytes really read. The failure text in
// FsrReadSearchIndexNode spells it out as 1 MiB and must change with it.
constexpr size_t kMaxNodeFileSize = 1 << 20;

// The bytes are taken as unsigned: with a signed char, the bytes of UTF-8 letters would be
// negative and count as below 0x20.
bool hasControl(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// An absolute directory without "." or ".." elements, in the one form that
// names it: repeated and trailing "/" dropped, so that two texts of one
// directory compare equal.
bool usableDirectory(std::string& dir)
{
    if (dir.empty() || dir[0] != '/' || hasControl(dir))
        return false;
    // "/data//main/" splits into "data" and "main" with empty parts around them, and becomes
    // "/data/main". `dir` is rewritten only at the end, so a refused text stays as given for the
    // message.
    std::string plain;
    for (const std::string& part : FsrSplitPath(dir)) {
        if (part == "." || part == "..")
            return false;
        if (!part.empty())
            plain += "/" + part;
    }
    // A text of slashes alone leaves nothing to join and stands for the root.
    dir = plain.empty() ? "/" : plain;
    return true;
}

// Whether `dir` holds `inner` somewhere below it (both in the form above).
bool holds(const std::string& dir, const std::string& inner)
{
    // The character after the shared start must be "/": "/data/main" holds "/data/main/index" but
    // not "/data/main2". The root already ends in "/", so it is excepted. Equal directories do not
    // hold each other; the parser finds those through a set.
    return inner.size() > dir.size() && inner.compare(0, dir.size(), dir) == 0 &&
           (dir == "/" || inner[dir.size()] == '/');
}

// Checks JSON members one at a time. Each check returns false once it has put a reason into `why`,
// so that calls chained with || stop at the first problem and that reason is kept. `where` is the
// prefix of the place in the document, such as "cores[2].", and only serves the messages.
class Reader {
public:
    Reader(const std::string& name, std::string& why) : m_name(name), m_why(why) {}

    bool fail(const std::string& text)
    {
        m_why = m_name + ": " + text;
        return false;
    }
    // Refusing unknown keys brings a misspelt optional key to light: "logdir" would otherwise pass
    // as an absent "logDir".
    bool onlyKeys(const json& object, std::initializer_list<const char*> keys, const std::string& where)
    {
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char* k : keys)
                known = known || it.key() == k;
            if (!known)
                return fail("unknown key \"" + where + it.key() + "\"");
        }
        return true;
    }
    // A text member; absent is allowed only when not required.
    bool text(const json& object, const char* key, std::string& out, const std::string& where, bool required)
    {
        const auto it = object.find(key);
        // An absent optional member leaves `out` as it was, so the caller's default stands. A
        // member that is present but null is not absent and fails as no text.
        if (it == object.end())
            return required ? fail("field \"" + where + key + "\" is missing") : true;
        if (!it->is_string())
            return fail(FsrJsonFieldProblem(where + key, *it, "a text"));
        out = it->get<std::string>();
        return true;
    }
    bool name(const json& object, const char* key, std::string& out, const std::string& where)
    {
        if (!text(object, key, out, where, true))
            return false;
        // The message may index `object` because the required text was found above; on a const
        // object, nlohmann's operator[] must not be given a missing key.
        if (!FsrIsSearchIndexName(out))
            return fail("field \"" + where + key + "\" is " + FsrDescribeJson(object[key]) +
                        ", not one path element without control characters");
        return true;
    }
    bool directory(const json& object, const char* key, std::string& out, const std::string& where, bool required)
    {
        if (!text(object, key, out, where, required))
            return false;
        // An optional directory may be absent or empty, and both mean that none is set. A required
        // one that is empty fails in usableDirectory, which also rewrites `out` to its plain form.
        if ((required || !out.empty()) && !usableDirectory(out))
            return fail("field \"" + where + key + "\" is " + FsrDescribeJson(object[key]) +
                        ", not an absolute directory without \".\" or \"..\"");
        return true;
    }
    // An element of a list, which must be an object; `where` ends in ".".
    bool element(const json& v, const std::string& where)
    {
        // Drops the final "." of `where`, so the message names "cores[2]" and not "cores[2].".
        return v.is_object() ? true : fail(FsrJsonFieldProblem(where.substr(0, where.size() - 1), v, "an object"));
    }
    // An optional list that is absent gives true with `out` null, so the caller must test the
    // pointer. Otherwise it points into `object` and lasts no longer than the parsed document.
    bool list(const json& object, const char* key, const json*& out, bool required)
    {
        const auto it = object.find(key);
        out = nullptr;
        if (it == object.end())
            return required ? fail("field \"" + std::string(key) + "\" is missing") : true;
        if (!it->is_array())
            return fail(FsrJsonFieldProblem(key, *it, "a list"));
        out = &*it;
        return true;
    }

private:
    std::string m_name;
    // Refers to the caller's string, which must outlive the reader.
    std::string& m_why;
};

}  // namespace

// Reads from the descriptor's current position to the end and leaves closing to the caller. On
// false, errno holds the reason and `text` may hold the part read so far.
bool FsrReadBoundedText(int fd, size_t limit, std::string& text)
{
    text.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // Tested before appending, so `text` never grows past the limit. With a limit of 10000,
        // reads of 8192 and 1808 bytes pass, and one further byte ends in EFBIG.
        if (text.size() + static_cast<size_t>(n) > limit) {
            errno = EFBIG;
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

// These names become single elements of recorded paths and of restore directories, so a "/" or
// ".." would lead to another place. The limit of 255 counts bytes, not characters.
bool FsrIsSearchIndexName(const std::string& name)
{
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && !hasControl(name);
}

// Null when no core has this name. The parser refuses double names, so in a parsed node the first
// match is the only one.
const FsrSearchIndexCore* FsrSearchIndexNode::core(const std::string& name) const
{
    for (const FsrSearchIndexCore& c : cores)
        if (c.name == name)
            return &c;
    return nullptr;
}

const FsrSearchIndexCollection* FsrSearchIndexNode::collection(const std::string& name) const
{
    for (const FsrSearchIndexCollection& c : collections)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Null when the collection is unknown or has no such shard; callers cannot tell the two apart. In
// a parsed node, a shard that is found also has its core.
const FsrSearchIndexCore* FsrSearchIndexNode::shardCore(const std::string& collectionName,
                                                        const std::string& shard) const
{
    const FsrSearchIndexCollection* c = collection(collectionName);
    if (c == nullptr)
        return nullptr;
    for (const FsrSearchIndexShard& s : c->shards)
        if (s.name == shard)
            return core(s.core);
    return nullptr;
}

// Clears `node` first and fills it as it goes, so after false it may hold some of the entries and
// must not be used.
bool FsrParseSearchIndexNode(const std::string& text, const std::string& name, FsrSearchIndexNode& node,
                             std::string& why)
{
    node = FsrSearchIndexNode();
    Reader r(name, why);
    json doc;
    std::string problem;
    if (!FsrParseOwnJson(text, doc, problem))
        return r.fail(problem);
    if (!doc.is_object())
        return r.fail("is not a JSON object");
    if (!r.onlyKeys(doc, {"node", "logDir", "cores", "collections"}, "") || !r.text(doc, "node", node.node, "", false) ||
        !r.directory(doc, "logDir", node.logDir, "", false))
        return false;
    if (hasControl(node.node))
        return r.fail("field \"node\" holds a control character");

    const json* cores = nullptr;
    // The list must be there but may be empty.
    if (!r.list(doc, "cores", cores, true))
        return false;
    std::set<std::string> coreNames, indexDirs;
    for (size_t i = 0; i < cores->size(); ++i) {
        const json& c = (*cores)[i];
        const std::string where = "cores[" + std::to_string(i) + "].";
        FsrSearchIndexCore core;
        if (!r.element(c, where) || !r.onlyKeys(c, {"name", "indexDir"}, where) || !r.name(c, "name", core.name, where) ||
            !r.directory(c, "indexDir", core.indexDir, where, true))
            return false;
        if (!coreNames.insert(core.name).second)
            return r.fail("core [" + core.name + "] is named twice");
        // Comparing texts is enough because the reader brought both to the plain form: "/data/a/"
        // and "/data/a" meet here as one.
        if (!indexDirs.insert(core.indexDir).second)
            return r.fail("two cores share the index directory [" + core.indexDir + "]");
        // A core's index inside another's would be written by both.
        for (const FsrSearchIndexCore& other : node.cores) {
            // Tested both ways round, since the outer core may be listed before or after the inner
            // one: "/i/a" and "/i/a/b" are refused in either order. Each core is compared with
            // those already accepted, which covers every pair once.
            const bool inside = holds(other.indexDir, core.indexDir);
            if (!inside && !holds(core.indexDir, other.indexDir))
                continue;
            const FsrSearchIndexCore& outer = inside ? other : core;
            const FsrSearchIndexCore& inner = inside ? core : other;
            return r.fail("the index directory [" + inner.indexDir + "] of core [" + inner.name +
                          "] lies inside that of core [" + outer.name + "]");
        }
        node.cores.push_back(core);
    }

    const json* collections = nullptr;
    if (!r.list(doc, "collections", collections, false))
        return false;
    // Without the list the file describes a single node, and `node.collections` stays empty.
    if (collections == nullptr)
        return true;
    // An empty list would leave `node.collections` just as empty as an absent one, and the two
    // could not be told apart later.
    if (collections->empty())
        return r.fail("field \"collections\" is an empty list: leave it out for a single node");
    std::set<std::string> collectionNames, shardCores;
    for (size_t i = 0; i < collections->size(); ++i) {
        const json& c = (*collections)[i];
        const std::string where = "collections[" + std::to_string(i) + "].";
        FsrSearchIndexCollection collection;
        if (!r.element(c, where) || !r.onlyKeys(c, {"name", "configDir", "shards"}, where) || !r.name(c, "name", collection.name, where) ||
            !r.directory(c, "configDir", collection.configDir, where, true))
            return false;
        // Looked up here because Reader::list puts only the bare key in its message, which would
        // not say which collection is meant.
        const auto it = c.find("shards");
        if (it == c.end() || !it->is_array())
            return r.fail(it == c.end() ? "field \"" + where + "shards\" is missing"
                                        : FsrJsonFieldProblem(where + "shards", *it, "a list"));
        const json* shards = &*it;
        if (!collectionNames.insert(collection.name).second)
            return r.fail("collection [" + collection.name + "] is named twice");
        // Made anew for each collection: two collections may both have a "shard1", while
        // `shardCores` spans them all.
        std::set<std::string> shardNames;
        for (size_t j = 0; j < shards->size(); ++j) {
            const json& s = (*shards)[j];
            const std::string at = where + "shards[" + std::to_string(j) + "].";
            FsrSearchIndexShard shard;
            if (!r.element(s, at) || !r.onlyKeys(s, {"name", "core"}, at) || !r.name(s, "name", shard.name, at) ||
                !r.name(s, "core", shard.core, at))
                return false;
            if (!shardNames.insert(shard.name).second)
                return r.fail("shard [" + shard.name + "] of collection [" + collection.name + "] is named twice");
            if (coreNames.count(shard.core) == 0)
                return r.fail("shard [" + shard.name + "] of collection [" + collection.name +
                              "] names core [" + shard.core + "], which is not among the cores");
            // A core used by a second shard is refused even if that shard belongs to another
            // collection, because its one index directory would have to take the files of both.
            if (!shardCores.insert(shard.core).second)
                return r.fail("core [" + shard.core + "] holds more than one shard");
            collection.shards.push_back(shard);
        }
        node.collections.push_back(collection);
    }
    // The reverse of the checks above; together they pair cores and shards one to one. With cores
    // "a" and "b" and a single shard on "a", the file is refused because of "b".
    for (const FsrSearchIndexCore& core : node.cores)
        if (shardCores.count(core.name) == 0)
            return r.fail("core [" + core.name + "] is no collection's shard, and every core of a cloud node is one");
    return true;
}

bool FsrReadSearchIndexNode(const std::string& path, FsrSearchIndexNode& node, std::string& why)
{
    const std::string name = "the search-index node file [" + path + "]";
    // O_NOFOLLOW refuses a symbolic link as the last element of the path, though not in the
    // directories before it. O_NONBLOCK keeps the open from waiting for a writer if the name is a
    // FIFO, which the check of the file type then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = name + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced meanwhile. The owner must be root or the effective user, and neither group
    // nor others may write.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || static_cast<size_t>(st.st_size) > kMaxNodeFileSize) {
        ::close(fd);
        why = name + " is not a regular file of at most 1 MiB that only root (or its reader) can change";
        return false;
    }
    std::string text;
    // Limits the size again, since the file may have grown after fstat.
    if (!FsrReadBoundedText(fd, kMaxNodeFileSize, text)) {
        // The message is built before the descriptor is closed, because close may change errno.
        why = name + " cannot be read whole: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    return FsrParseSearchIndexNode(text, name, node, why);
}
