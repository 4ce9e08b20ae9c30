#pragma once
// A whole job stopped in the middle of one item: progress is reported on
// every buffer, and the stop is asked for at the first report that names
// the item with bytes written.
#include "e2e/E2EHarness.h"

#include <atomic>
#include <string>

namespace fsrtest {

// Runs the job; stopSent says whether the stop was asked for (the job may
// have ended before the item was being written).
inline fsrpeer::Outcome RunStoppingInItem(E2EJob& job, nlohmann::json doc, const std::string& item, bool& stopSent)
{
    doc["settings"]["EventManager"] = {{"nUpdateRecoverySec", "0"}};
    std::atomic<bool> sent{false};
    fsrpeer::Outcome o = job.run(doc, [&](const fsrpeer::Progress& p) {
        const bool now = p.currentItem.find(item) != std::string::npos && p.bytes > 0;
        sent = sent || now;
        return now;
    });
    stopSent = sent;
    return o;
}

}  // namespace fsrtest
