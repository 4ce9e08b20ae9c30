#pragma once
// What tests of single session steps share: the log lines with their level
// and label, and the two exchanges that settle the processing thread and
// end the job.
#include "harness/SessionHarness.h"
#include "common/FsrMessageCodes.h"
#include "platform/records/LogWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace fsrtest {

// Log lines with their level and label, for steps whose channel matters.
// Made after the test environment, it replaces the environment's sink.
class LineCapture {
public:
    struct Line {
        int level;
        std::string function;
        std::string text;
    };

    LineCapture()
    {
        CLogWriterInterface::instance()->setSink([this](int level, const char* function, const std::string& text) {
            std::lock_guard<std::mutex> g(m_lock);
            m_lines.push_back({level, function ? function : "", text});
        });
    }
    ~LineCapture() { CLogWriterInterface::instance()->setSink({}); }
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    // The lines whose text holds `part`.
    std::vector<Line> containing(const std::string& part) const
    {
        return matching([&](const Line& l) { return l.text.find(part) != std::string::npos; });
    }
    bool any(const std::string& part) const { return !containing(part).empty(); }
    // The lines whose text is `text` to the letter.
    std::vector<Line> exactly(const std::string& text) const
    {
        return matching([&](const Line& l) { return l.text == text; });
    }

private:
    template <typename Pred>
    std::vector<Line> matching(Pred pred) const
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Line> out;
        for (const Line& l : m_lines)
            if (pred(l))
                out.push_back(l);
        return out;
    }

    mutable std::mutex m_lock;
    std::vector<Line> m_lines;
};

// Every message sent so far has been handled once this returns.
inline void settle(SessionRun& run)
{
    ASSERT_TRUE(run.peer().send(FSR_MSG_WAIT_ARCHIVE_CLOSED));
    ASSERT_TRUE(run.peer().waitFor(FSR_MSG_WAIT_ARCHIVE_CLOSED, std::chrono::seconds(10)));
}

// Ends the job and waits for the host's thread to finish it.
inline void endJob(SessionRun& run)
{
    ASSERT_TRUE(run.peer().send(FSR_MSG_RESTORE_END));
    ASSERT_TRUE(run.finished());
}

}  // namespace fsrtest
