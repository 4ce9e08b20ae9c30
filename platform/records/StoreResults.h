#pragma once
// The job's results record in the client's job-results directory:
// <job results>/ZB_JobResults/<fenwold>/0/<job id>/restore.out. One line per
// record, written through this store (store mode) or directly by the session
// into the file that openRaw names (raw mode). Every name is escaped so that
// it stays on its line: a backslash, a newline or any other control character
// is written as "\\", "\n" or "\xHH".
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

enum ResultsFile { RESULTS_FILE_RESTORE = 2 };

// Status values of the per-item lines.
typedef int RESTORE_STATUS_STRING_MAPPING;

class StoreResults {
public:
    StoreResults(uint32_t fenwoldNumber, long long jobId, bool restore, const char* name);
    ~StoreResults();
    StoreResults(const StoreResults&) = delete;
    StoreResults& operator=(const StoreResults&) = delete;

    // 0 on success; path names the raw results file, which the caller writes.
    int openRaw(int kind, std::string& path);
    // 0 on success; opens restore.out for appending.
    int openFile(int kind, bool, bool);
    int putLine(const char* line, bool begin);
    int setRestoreStatusOnObject(const char* text, RESTORE_STATUS_STRING_MAPPING status, bool);
    int closeFile();
    // The job's results directory, with a trailing "/"; "" when there is none.
    const char* getDirectory() const { return m_dir.c_str(); }

    // The item line of both modes: escaped text, a blank, the status.
    static std::string FormatItemLine(const char* text, int status);
    static std::string EscapeForLine(const char* text);
    // The same, appended to out.
    static void AppendItemLine(std::string& out, const char* text, int status);
    static void AppendEscaped(std::string& out, const char* text);
    // Directory of a job's results below the job-results root.
    static std::string JobDirectory(uint32_t fenwoldNumber, long long jobId);

private:
    std::string m_dir;
    std::mutex m_lock;
    FILE* m_file = nullptr;
    std::string m_line; // the item line being written, its buffer kept from item to item
};
