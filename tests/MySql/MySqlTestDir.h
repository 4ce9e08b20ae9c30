/*
 * Makes a fresh directory under /tmp for each object, writes files into it with an exact mode, and
 * deletes the whole tree in the destructor; a free function reads a file back as one string.
 */
#pragma once
// A private scratch directory for the MySQL tests, removed afterwards.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fsrtest {

class MySqlTestDir {
public:
    MySqlTestDir()
    {
        char tmpl[] = "/tmp/fsr-mysqltest.XXXXXX";
        if (::mkdtemp(tmpl) != nullptr)
            m_path = tmpl;
    }
    ~MySqlTestDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) const
    {
        const std::string p = m_path + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is written
        // before chmod sets the mode, whatever the umask.
        std::ofstream(p) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }

private:
    std::string m_path;
};

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace fsrtest
