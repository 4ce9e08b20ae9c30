/*
 * Keeps a JSON client list on disk and points a setting at it for the object's lifetime. The
 * constructor writes an empty list, and add extends m_doc in memory and writes it out whole
 * through writeRaw.
 */
#include "harness/ClientDirectory.h"

#include "platform/records/ZBPlatformInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace fsrtest {

ClientDirectory::ClientDirectory(const std::string& file) : m_path(file), m_doc({{"clients", nlohmann::json::array()}})
{
    ZBPlatformInfo::setOverride("Base", "sClientDirectory", m_path);
    writeRaw(m_doc.dump());
}

bool ClientDirectory::Trusted() { return ::geteuid() == 0; }

ClientDirectory::~ClientDirectory() { ZBPlatformInfo::removeOverride("Base", "sClientDirectory"); }

ClientDirectory& ClientDirectory::add(const nlohmann::json& client)
{
    m_doc["clients"].push_back(client);
    writeRaw(m_doc.dump(2));
    return *this;
}

// The text doesn't reach m_doc, so a later add replaces it.
void ClientDirectory::writeRaw(const std::string& text)
{
    std::ofstream out(m_path, std::ios::trunc);
    out << text;
    // Closing first brings out errors of the final flush, which the check below then sees.
    out.close();
    if (!out || ::chmod(m_path.c_str(), 0644) != 0)
        throw std::runtime_error("cannot write the client directory " + m_path);
}

}  // namespace fsrtest
