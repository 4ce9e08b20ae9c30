#pragma once
// A client directory for one test: a JSON file that the setting
// "Base"/"sClientDirectory" names while the object lives.
#include <nlohmann/json.hpp>

#include <string>

namespace fsrtest {

class ClientDirectory {
public:
    // The engine trusts only a directory owned by root: tests that need one
    // to be read skip otherwise.
    static bool Trusted();
    static constexpr const char* kNeedsRoot = "the client directory is trusted only when root owns it";

    explicit ClientDirectory(const std::string& file);
    ~ClientDirectory();
    ClientDirectory(const ClientDirectory&) = delete;
    ClientDirectory& operator=(const ClientDirectory&) = delete;

    // Adds a client and rewrites the file (mode 0644, the caller's owner).
    ClientDirectory& add(const nlohmann::json& client);
    // Writes the text as the whole file.
    void writeRaw(const std::string& text);
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    nlohmann::json m_doc;
};

}  // namespace fsrtest
