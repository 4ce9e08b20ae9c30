#pragma once
// The job's results record in the client's job-results directory:
// <job results>/ZB_JobResults/<fenwold>/0/<job id>/restore.out. One line per
// record, written through this store (store mode) or directly by the session
// into the file that openRaw names (raw mode). Every name is escaped so that
// it stays on its line: a backslash, a newline or any other control character
// is written as "\\", "\n" or "\xHH".
//
// Each line goes to the file in one write of the whole line, so that a
// process killed while it writes leaves at most the one line it was writing
// torn, never a line of its buffer cut anywhere. A run that finds the file
// ending without a newline (an earlier run was killed in a line) starts on
// a new line, and the readers (ReadLines) pass over a torn line and count
// it.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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
    // Writes a whole line (its newline included) in one write; false with
    // errno set when the file did not take all of it.
    static bool WriteLine(int fd, std::string_view line);

    // One line of a results file as its readers see it.
    struct Line {
        enum Kind { Item, Marker, Torn, Empty };
        Kind kind = Empty;
        std::string_view text;  // the line, or the torn part of a line glued to a marker
        std::string_view name;  // Item: the item's name, escaped as in the file
        int status = 0;         // Item: the status, its last field
    };
    // An item line is "<name> <status>" or "<name>  <stream>  [<reason>]
    // <status>"; the Begin and End lines of a run are markers. A line that
    // is neither is a torn one.
    static Line ParseLine(std::string_view line);
    // What a reading of the file passed over.
    struct ReadNote {
        uint64_t tornLines = 0;       // torn lines read
        bool tornBefore = false;      // the line before `offset` is torn (a run killed in it)
        std::string firstTorn;        // the first torn line read, for a note
    };
    // Visits the lines from offset on (a file shorter than offset is read
    // whole). A marker glued to the torn end of a line written before the
    // runs started on a new line is visited as the torn part, then the
    // marker; the last line without its newline is torn.
    static ReadNote ReadLines(const std::string& path, uint64_t offset, const std::function<void(const Line&)>& visit);

private:
    // Appending: a file that does not end in a newline gets one first.
    int startOnANewLine();

    std::string m_dir;
    std::mutex m_lock;
    int m_fd = -1;
    std::string m_line; // the item line being written, its buffer kept from item to item
};
