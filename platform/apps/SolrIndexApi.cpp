#include "platform/apps/SolrIndexApi.h"

#include <mutex>

const char* const kSolrUnavailableText = "search-index restores are not available on this client";

namespace {

class UnavailableSolrLibrary : public SolrIndexLibrary {
public:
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

private:
    static CYbError unavailable(const FXCodeLocation& where)
    {
        return FXErrorUtil::ErrorWin32(where, kSolrUnavailableError, "%s", kSolrUnavailableText);
    }
};

std::mutex g_libraryLock;
std::shared_ptr<SolrIndexLibrary> g_library;

} // namespace

std::shared_ptr<SolrIndexLibrary> SolrIndexLibrary::unavailable()
{
    static const std::shared_ptr<SolrIndexLibrary> library = std::make_shared<UnavailableSolrLibrary>();
    return library;
}

std::shared_ptr<SolrIndexLibrary> GetSolrIndexLibrary()
{
    std::lock_guard<std::mutex> g(g_libraryLock);
    return g_library ? g_library : SolrIndexLibrary::unavailable();
}

void SetSolrIndexLibrary(std::shared_ptr<SolrIndexLibrary> library)
{
    std::lock_guard<std::mutex> g(g_libraryLock);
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
