// The scripted controlling peer over the real transport.
#include "harness/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(ScriptedPeer, SendsRecordsKeepsWhatArrivesAndAnswersByScript)
{
    auto [session, peer] = fsrtest::ScriptedPeer::overSocketPair();

    // The peer answers every progress report with a keep-alive.
    peer->respond(FSR_MSG_PROGRESS_REPORT_5_9, [](const fsrtest::ReceivedMessage&, fsrtest::ScriptedPeer& p) {
        p.send(FSR_MSG_KEEPALIVE);
    });

    ASSERT_TRUE(peer->sendSetParams("/dest", 2, 0x20));
    uint64_t code = 0;
    zbsDatabuf_v2 buf;
    bool timedOut;
    ASSERT_FALSE(session->ReceiveXDRMessage(&code, &buf, nullptr, 0, 5, timedOut).IsError());
    ASSERT_EQ(code, FSR_MSG_SET_PARAMS);
    EXPECT_STREQ(static_cast<const FSRSetParams*>(buf.getDataBuffer())->destPath, "/dest");

    // Sent before the progress report, so that waitFor() below has to pass over an earlier message
    // of another code.
    FSRRestoreItem item;
    item.name = const_cast<char*>("/x");
    ASSERT_FALSE(session->Send(FSR_MSG_RESTORE_ITEM, &item, FSR_LEN_RESTORE_ITEM).IsError());
    FSRProgressReport_5_9 prog;
    prog.numSucceeded = 3;
    ASSERT_FALSE(session->Send(FSR_MSG_PROGRESS_REPORT_5_9, &prog, FSR_LEN_PROGRESS_5_9).IsError());

    auto got = peer->waitFor(FSR_MSG_PROGRESS_REPORT_5_9, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->record<FSRProgressReport_5_9>()->numSucceeded, 3u);
    // Taken messages are not handed out twice; the earlier one is still there.
    EXPECT_FALSE(peer->waitFor(FSR_MSG_PROGRESS_REPORT_5_9, 100ms));
    auto first = peer->next(1s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, FSR_MSG_RESTORE_ITEM);
    EXPECT_STREQ(first->record<FSRRestoreItem>()->name, "/x");

    // Nothing but the handler registered above sends a keep-alive, so its arrival shows that the
    // script ran on the report.
    ASSERT_FALSE(session->ReceiveXDRMessage(&code, &buf, nullptr, 0, 5, timedOut).IsError());
    EXPECT_EQ(code, FSR_MSG_KEEPALIVE);

    // Destroying the session closes its end. The peer notices this in its own time, so closed() is
    // polled for up to 50 times 100 ms, 5 s in all.
    session.reset();
    for (int i = 0; i < 50 && !peer->closed(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer->closed());
    // The item was already taken by next(), yet it still counts: count() covers what arrived, not
    // what is left in the queue.
    EXPECT_EQ(peer->count(FSR_MSG_RESTORE_ITEM), 1u);
}
