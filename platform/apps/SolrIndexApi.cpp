/*
 * Decides which search-index library the process talks to and passes calls on to it.
 * GetSolrIndexLibrary prefers a library handed in through SetSolrIndexLibrary and otherwise loads
 * the installed one on first use. When loading fails, an UnavailableSolrLibrary takes its place,
 * so callers get an error that names the reason rather than a null pointer. One mutex guards both
 * global pointers. The two ParseDummyFilePath methods fetch the library anew on each call and keep
 * the file kind it reports.
 */
#include "platform/apps/SolrIndexApi.h"

#include "platform/host/ZbTrustedFile.h"
#include "platform/records/LogWriter.h"

#include <dlfcn.h>

#include <mutex>

const char* const kSolrUnavailableText = "search-index restores are not available on this client";

namespace {

class UnavailableSolrLibrary : public SolrIndexLibrary {
public:
    // The reason is appended to the fixed text, as in "search-index restores are not available on
    // this client: it cannot be loaded"; an empty reason leaves the fixed text alone.
    explicit UnavailableSolrLibrary(std::string why)
        : m_text(why.empty() ? std::string(kSolrUnavailableText) : std::string(kSolrUnavailableText) + ": " + why)
    {
    }
    std::shared_ptr<CSolrCloudApi> CreateCloudApi(uint64_t, ZBJobCtrlClient*, CYbError& error) override
    {
        error = unavailable(FXLOC);
        return nullptr;
    }
    std::shared_ptr<CSolrIndexApi> CreateIndexApi(uint64_t, ZBJobCtrlClient*, CYbError& error) override
    {
        error = unavailable(FXLOC);
        return nullptr;
    }
    CYbError ParseCloudDummyFilePath(const std::string&, bool&, uint32_t&) override { return unavailable(FXLOC); }
    CYbError ParseDummyFilePath(const std::string&, bool, uint32_t&) override { return unavailable(FXLOC); }
    CYbError ReadCoreCommit(const std::string&, SolrCoreCommit&) override { return unavailable(FXLOC); }

private:
    // The caller passes its own FXLOC, so the error names the call that was refused and not this
    // helper. The text goes through "%s" because a reason may hold percent signs.
    CYbError unavailable(const FXCodeLocation& where) const
    {
        return FXErrorUtil::ErrorWin32(where, kSolrUnavailableError, "%s", m_text.c_str());
    }
    std::string m_text;
};

std::mutex g_libraryLock;
std::shared_ptr<SolrIndexLibrary> g_library;
// Keeps the outcome of the first load, a failed one included, so loading is not tried again in
// this process.
std::shared_ptr<SolrIndexLibrary> g_installed;

// This installation's library, beside the engine; the library in its place
// when it cannot be loaded. The library stays loaded for the life of the
// process.
std::shared_ptr<SolrIndexLibrary> loadInstalled()
{
    Dl_info info{};
    // The address of a function in this module leads to the module's own file. A relative name is
    // refused because it would depend on the current directory.
    if (dladdr(reinterpret_cast<void*>(&loadInstalled), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] != '/')
        return SolrIndexLibrary::unavailable("the engine's own directory is unknown");
    std::string path = info.dli_fname;
    // Keeps the last slash: "/opt/a/libfsrestore.so" becomes "/opt/a/". The slash is there, since
    // the path was checked to start with one.
    path.erase(path.rfind('/') + 1);
    path += kSolrIndexLibraryName;
    // Loaded from the very file the checks passed, never by its path again.
    std::string why;
    void* handle = ZbTrustedFile::load(path, RTLD_LAZY, why);
    if (handle == nullptr) {
        FSR_LOG(-1, "The search-index library [%s] is not loaded: %s", path.c_str(), why.c_str());
        return SolrIndexLibrary::unavailable(why.empty() ? std::string("it cannot be loaded") : why);
    }
    const auto create = reinterpret_cast<SolrIndexLibraryCreateFn>(dlsym(handle, kSolrIndexLibraryEntry));
    SolrIndexLibrary* made = nullptr;
    if (create != nullptr)
        create(&made);
    if (made == nullptr) {
        FSR_LOG(-1, "The search-index library [%s] made no library object", path.c_str());
        return SolrIndexLibrary::unavailable(std::string(kSolrIndexLibraryName) + " made no library object");
    }
    // The object's code, its destructor included, lives in the loaded library, so the handle must
    // stay open as long as the object may be used.
    return std::shared_ptr<SolrIndexLibrary>(made);
}

} // namespace

CYbError SolrIndexLibrary::ReadCoreCommit(const std::string&, SolrCoreCommit&)
{
    return FXErrorUtil::ErrorWin32(FXLOC, kSolrUnavailableError, "%s", kSolrUnavailableText);
}

std::shared_ptr<SolrIndexLibrary> SolrIndexLibrary::unavailable(const std::string& why)
{
    if (!why.empty())
        return std::make_shared<UnavailableSolrLibrary>(why);
    static const std::shared_ptr<SolrIndexLibrary> library = std::make_shared<UnavailableSolrLibrary>(std::string());
    return library;
}

std::shared_ptr<SolrIndexLibrary> GetSolrIndexLibrary()
{
    std::lock_guard<std::mutex> g(g_libraryLock);
    if (g_library)
        return g_library;
    // Loading happens under the lock, so threads that arrive together wait for one load and share
    // its result.
    if (!g_installed)
        g_installed = loadInstalled();
    return g_installed;
}

void SetSolrIndexLibrary(std::shared_ptr<SolrIndexLibrary> library)
{
    std::lock_guard<std::mutex> g(g_libraryLock);
    // A null pointer here leaves g_installed untouched, so the next call returns to the library
    // already loaded.
    g_library = std::move(library);
}

CYbError RestoreCloudFileDetail::ParseDummyFilePath(const std::string& recordedPath, bool& skip)
{
    CYbError err = GetSolrIndexLibrary()->ParseCloudDummyFilePath(recordedPath, skip, m_fileType);
    if (err.IsError())
        err.Push(FXLOC);
    return err;
}

CYbError RestoreFileDetail::ParseDummyFilePath(const std::string& recordedPath, bool flag)
{
    CYbError err = GetSolrIndexLibrary()->ParseDummyFilePath(recordedPath, flag, m_fileType);
    if (err.IsError())
        err.Push(FXLOC);
    return err;
}
