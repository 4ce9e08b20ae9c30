/*
 * Answers HSM queries for a machine without HSM and holds process-wide state: a cache flag, the
 * installed provider and the migrated trees, the last two behind a mutex each. A path lookup can
 * yield an object only after setProvider has installed a function. Tree objects carry just a
 * client name, so two built for one client see the same trees. The stub functions at the end keep
 * no state and share one fixed byte layout.
 */
#include "platform/volumes/KJHSM.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace {
std::atomic<bool> g_useCache{false};
std::mutex g_providerLock;
KJHSMLowLevelCtx::Provider g_provider;
// Items ask several times each; with no layer installed (the common case)
// the answer takes no lock.
std::atomic<bool> g_hasProvider{false};

std::mutex g_treesLock;
std::map<std::string, std::set<std::string>> g_trees;
}  // namespace

void KJHSMServiceHelper::setUseCache(bool on) { g_useCache = on; }
bool KJHSMServiceHelper::getUseCache() { return g_useCache; }
bool KJHSMServiceHelper::IsFSFDriverLoaded() { return false; }
int KJHSMServiceHelper::IsFSDMInstalled() { return 0; }

KJHSMLowLevelDriverless* KJHSMLowLevelCtx::getByFileName(const std::string& path)
{
    if (!g_hasProvider.load(std::memory_order_acquire))
        return nullptr;
    // The provider runs with this lock held, so it must not call getByFileName or setProvider: the
    // mutex is not recursive. It is tested again below because it may have been cleared since the
    // flag was read.
    std::lock_guard<std::mutex> g(g_providerLock);
    return g_provider ? g_provider(path) : nullptr;
}

bool KJHSMLowLevelCtx::hasProvider()
{
    return g_hasProvider.load(std::memory_order_acquire);
}

void KJHSMLowLevelCtx::setProvider(Provider provider)
{
    std::lock_guard<std::mutex> g(g_providerLock);
    g_provider = std::move(provider);
    g_hasProvider.store(static_cast<bool>(g_provider), std::memory_order_release);
}

KJHSMMigratedDirTrees::KJHSMMigratedDirTrees(bool, const std::string& clientName) : m_client(clientName) {}

bool KJHSMMigratedDirTrees::wasDirMigrated(const std::string& dir, std::string* treeRoot) const
{
    std::lock_guard<std::mutex> g(g_treesLock);
    auto it = g_trees.find(m_client);
    if (it == g_trees.end())
        return false;
    for (const std::string& root : it->second) {
        // The byte after the prefix must be a slash: root "/data" takes "/data/x" but not
        // "/database", where that byte is 'b'. Root "/" ends in its own slash and needs the
        // exception. The set is sorted, so of nested roots the outer one is reported.
        if (dir == root || (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 &&
                            (root == "/" || dir[root.size()] == '/'))) {
            if (treeRoot)
                *treeRoot = root;
            return true;
        }
    }
    return false;
}

void KJHSMMigratedDirTrees::addTree(const std::string& treeRoot)
{
    std::lock_guard<std::mutex> g(g_treesLock);
    g_trees[m_client].insert(treeRoot);
}

std::set<std::string> KJHSMMigratedDirTrees::knownTrees(const std::string& clientName)
{
    std::lock_guard<std::mutex> g(g_treesLock);
    auto it = g_trees.find(clientName);
    return it == g_trees.end() ? std::set<std::string>() : it->second;
}

void KJHSMMigratedDirTrees::clearKnownTrees()
{
    std::lock_guard<std::mutex> g(g_treesLock);
    g_trees.clear();
}

namespace {
const char kStubMagic[8] = {'Z', 'B', 'S', 'T', 'U', 'B', '1', 0};
// Magic at 0, type at 8, size at 12, identifier at 20: 84 bytes, with both numbers in the
// machine's own byte order.
constexpr size_t kStubBytes = 8 + 4 + 8 + 64;
}  // namespace

int ParseReparseDataFor(const void* data, ZbStubRecord* record, int)
{
    if (data == nullptr || record == nullptr || std::memcmp(data, kStubMagic, sizeof kStubMagic) != 0)
        return -1;
    const unsigned char* p = static_cast<const unsigned char*>(data) + sizeof kStubMagic;
    std::memcpy(&record->stubType, p, 4);
    std::memcpy(&record->size, p + 4, 8);
    std::memcpy(record->identifier, p + 12, sizeof record->identifier);
    return 0;
}

int ParseReparseDataForStubType(const void* data, int sourceStubType, ZbStubRecord* record)
{
    // Stub data is read in the format of the machine that made it: data of
    // another format is not a stub of that source.
    if (ParseReparseDataFor(data, record, 0) != 0)
        return -1;
    // On a type mismatch the record is already filled, so its contents count only when the result
    // is 0.
    return sourceStubType == 0 || record->stubType == sourceStubType ? 0 : -1;
}

int GenerateReparseData(const ZbStubRecord* record, int stubType, void* out, size_t size)
{
    if (record == nullptr || out == nullptr || size < kStubBytes)
        return -1;
    unsigned char* p = static_cast<unsigned char*>(out);
    // Clears the whole buffer, not just the 84 bytes used, so nothing old follows the stub data.
    std::memset(p, 0, size);
    std::memcpy(p, kStubMagic, sizeof kStubMagic);
    // The type written is the argument; record->stubType is not consulted.
    const int32_t type = stubType;
    std::memcpy(p + 8, &type, 4);
    std::memcpy(p + 12, &record->size, 8);
    std::memcpy(p + 20, record->identifier, sizeof record->identifier);
    return static_cast<int>(kStubBytes);
}
