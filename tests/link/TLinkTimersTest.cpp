#include <mutex>

#include <gtest/gtest.h>

#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "link/TConnectionHandler.h"
#include "link/TLinkTypes.h"

// The E1381 timers a connection gets when nothing shortens them: the sender
// waits 15 s for a reply, the receiver 30 s for the next frame, an open frame
// is taken after 1 s of quiet and an unterminated terminator record after
// 0.5 s. Every other link test sets its own values, so only these rows hold
// the defaults an analyzer meets.

namespace {

struct TTimersRow
{
    const char* name;
    TLinkTimers timers;
};

TEST(TLinkTimersTest, DefaultsAreTheE1381Timers)
{
    TConfigJson config;
    std::mutex dbLock;
    const TConnectionHandler handler([](const QString&) {}, config, nullptr, dbLock);
    const TClient client(config, nullptr, dbLock, [](const QString&) {});
    const TTimersRow rows[] = {
        {.name = "TLinkTimers", .timers = TLinkTimers{}},
        // The handler gives its timers to every new connection's client.
        {.name = "a new connection handler", .timers = handler.timers},
        {.name = "a new client", .timers = client.timers},
    };
    for (const TTimersRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.timers.senderMs, 15000);
        EXPECT_EQ(row.timers.receiverMs, 30000);
        EXPECT_EQ(row.timers.openFrameMs, 1000);
        EXPECT_EQ(row.timers.unterminatedLineMs, 500);
        EXPECT_EQ(row.timers.trailerMs, 200);
    }
}

}  // namespace
