// Every test process gets its own settings file and base directory, so no
// test reads the machine's settings or writes below the installation's
// directories, whatever it forgets to set itself.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct GlobalTestSettings {
    std::string dir;
    GlobalTestSettings()
    {
        char tmpl[] = "/tmp/fsrtest-base.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        std::ofstream(dir + "/settings.ini") << "[Base]\ndBASEHOME=" << dir << "\nsClientName=testclient\n";
        setenv("FSRESTORE_SETTINGS", (dir + "/settings.ini").c_str(), 1);
    }
    ~GlobalTestSettings()
    {
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

GlobalTestSettings g_settings;

}  // namespace
