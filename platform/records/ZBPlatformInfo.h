#pragma once
// platform/records/: what a job reads and writes about itself: settings, task
// and reserved-string options, the log, the journal and what job control
// hears, events, the results store, performance counters, deferred directory
// times, extent bookkeeping and the JSON reader of these files.

// Installation settings and the directories derived from them.
//
// The settings live in one INI file: "[Section]" headers, "key=value" lines,
// whole-line comments starting with '#' or ';', white space around names and
// values trimmed. Its path is the one given to setSettingsPath(), else the
// environment variable FSRESTORE_SETTINGS, else /etc/fsrestore/settings.ini.
// A missing file simply means that nothing is set.
//
// One cached copy serves the whole process. Every lookup checks whether the
// file changed on disk (inode, size, modification time) and re-reads it when
// it did; reload() forces a re-read. All functions are thread-safe.
//
// A section named "Tessal/<focus>/<name>", where <focus> is this machine's
// focus (ZBPI_Focus::getFocus), is the same section as "<name>".

#include <string>

class ZBPlatformInfo {
public:
    // --- where the settings come from -----------------------------------
    // An empty path goes back to FSRESTORE_SETTINGS / the default path.
    static void setSettingsPath(const std::string& path);
    static std::string getSettingsPath();
    static void reload();
    // Why the settings file is not believed, naming it; empty when it is,
    // or there is none. A process of root's believes only a file that
    // passes the rule of the programs it runs (ZbTrustedFile): root's,
    // closed to group and others, on a path no one else can change. Until
    // then nothing of it is read, and it is never rewritten.
    static std::string getSettingsRefusal();

    // Test hooks: a value that wins over the file until removed.
    static void setOverride(const std::string& section, const std::string& key,
                            const std::string& value);
    // Makes the key read as missing whatever the file says.
    static void hideKey(const std::string& section, const std::string& key);
    static void removeOverride(const std::string& section, const std::string& key);
    static void clearOverrides();

    // --- lookups -----------------------------------------------------------
    // Decimal, or hexadecimal with a 0x prefix; false (out untouched) when the
    // key is missing or its value is not such a number.
    static bool getNumber(const std::string& section, const std::string& key,
                          unsigned long& out);
    static bool getNumber(const std::string& section, const std::string& key,
                          unsigned long* out);
    // Writes the low 32 bits, only on success.
    static bool getNumber(const std::string& section, const std::string& key,
                          unsigned int* out);

    static bool getString(const std::string& section, const std::string& key,
                          std::string& out);
    // False, with buffer untouched, when the value and its terminator do not
    // fit in size bytes: a cut path or name is worse than none.
    static bool getString(const std::string& section, const std::string& key,
                          char* buffer, size_t size);

    // 1/true/yes/on/y and 0/false/no/off/n (any case), or any number
    // (non-zero is true); false when missing or anything else.
    static bool getBoolean(const std::string& section, const std::string& key,
                           bool& out);

    // --- changes (the file is rewritten atomically; other lines are kept) ---
    // type is the value kind of the caller's settings API; values are always
    // stored as text here. Names and values that would not read back the
    // same (line breaks, surrounding blanks, '=' in a key, brackets in a
    // section) are refused. A new file gets mode 0600.
    static bool setString(const std::string& section, const std::string& key,
                          const std::string& value, int type = 3);
    // True when the key is absent afterwards (also when it was never there).
    static bool delRegField(const std::string& section, const std::string& key);

    // The local client name, or null when none is configured.
    static const char* getPhysicalMachine();

    // errno-style code of the calling thread's last failed settings call.
    static unsigned long getLastError();
};

// Directories of the installation. Section "Base", key "dBASEHOME" is the root
// (default /var/lib/fsrestore; without a settings file, a user other than
// root gets $XDG_STATE_HOME/fsrestore, else ~/.local/state/fsrestore); each
// directory has its own key with a default below the root. A key set to an
// empty value means the directory is not available.
class ZBPI_Base : public ZBPlatformInfo {
public:
    static std::string getBaseDirectory();
    // "Base"/"dTESSALTEMPDIR", default <root>/tmp; null when set empty.
    static const char* getTessalTempDirectory();
    // "EventManager"/"dEVLOGDIR", default <root>/log.
    static std::string getLogDirectory();
    // "Base"/"dJOBRESULTS", default <root>/jobresults.
    static std::string getJobResultsDirectory();
    // "Base"/"dAGENTHOME", default <root>/agent.
    static std::string getAgentDirectory();
    // "Base"/"dINSTALLDIR", default <root>/install.
    static std::string getInstallDirectory();
    // "Base"/"dTASKDIR", default <root>/tasks.
    static std::string getTaskDirectory();

    // Creates dir and its missing parents (mode 0750); true when it is a
    // directory afterwards. For root, a directory at or below the base, job
    // results, log or agent directory is reached from "/" under the
    // trusted rule (ZbTrustedFile::openDirectory) and made through its
    // parent's descriptor: false, errno EPERM, when a link or directory of
    // another user's stands on the way.
    static bool createDirectories(const std::string& dir);
    // The same, with the reason of a failure in why.
    static bool createDirectories(const std::string& dir, std::string& why);

    // As root, the sentence that refuses a job because the settings file,
    // or the base, job results, log or agent directory as far as it
    // exists, is not one root may believe; empty when all may be, and
    // always for another user, whose base is their own choice.
    static std::string ownDirectoriesRefusal();
};

// The client (and instance) this machine acts as.
class ZBPI_Focus : public ZBPlatformInfo {
public:
    // "Base"/"sClientName", default the host name. The flag is accepted for
    // the callers' sake; there is only one way to find the name here.
    static const char* getFocusClientName(bool refresh = true);
    // "Base"/"sFocusName", default "default".
    static const char* getFocus();
    // Only this machine's own focus can be chosen.
    bool setFocus(const std::string& focus);
};

// The communications client installation; always present on this machine.
class ZBPI_CommClient : public ZBPlatformInfo {
public:
    ZBPI_CommClient() = default;
    explicit ZBPI_CommClient(const std::string& /*clientName*/) {}
    static bool isValid() { return true; }
    // The job results directory; one machine serves every client name it is
    // asked for. Null only when the directory is configured empty.
    static const char* getJobResultsDirectory(const std::string& clientName);
};

// The media-agent installation: "Base"/"bMediaAgent", off by default.
class ZBPI_MediaAgent : public ZBPlatformInfo {
public:
    ZBPI_MediaAgent() = default;
    explicit ZBPI_MediaAgent(const std::string& /*clientName*/) {}
    static bool isValid();
    // "MediaAgent"/"nDMMaxMountRetry" and "nDMMaxRetrySleepTime"; 0 when
    // missing. The flag is accepted for the callers' sake.
    static unsigned long getDMMaxMountRetry(bool refresh = true);
    static unsigned long getDMMaxRetrySleepTime(bool refresh = true);
    static unsigned long getDMRetrySleepSeconds();
};

// The file-system agent, installed when its directory is configured.
class ZBPI_FileSystemAgent : public ZBPlatformInfo {
public:
    ZBPI_FileSystemAgent() = default;
    explicit ZBPI_FileSystemAgent(const std::string& /*clientName*/) {}
    // 0 when the agent directory is available, otherwise non-zero.
    static int invalidApplicationAgentType();
    static bool getAgentDirectory(std::string& out);
    static bool getJobResultsDirectory(std::string& out);
    // "FileSystemAgent"/"nRemoveBeforeOpen" non-zero; false when missing.
    static bool getRemoveBeforeOpen();
};

// Product-wide parameters.
class ZBGlobalParam {
public:
    // "GlobalParam"/<name>; value empty and false when unset.
    static bool getProperty(const std::string& name, std::string& value,
                            void* context = nullptr);
    // "EventManager"/"nUpdateRecoverySec_<appType>", else
    // "EventManager"/"nUpdateRecoverySec", as text: 0 when found, -1 when not.
    static int getUpdateRecoverySec(unsigned long appType, std::string& seconds);
    // The same setting as a number; false when missing or not a number.
    static bool getUpdateRecoverySec(unsigned long appType, unsigned long& seconds);
};
