#include <chrono>
#include <future>
#include <thread>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TSilentServer.h"
#include "db/TMyDB.h"

// A database server that takes the connection and never answers must not hold
// the caller for longer than the connection time-out.

namespace {

using namespace Qt::Literals::StringLiterals;

TEST(TMyDBConnectTimeoutTest, DefaultIsFifteenSeconds)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    TMyDB db(TMyDBInfo{u"127.0.0.1/3050"_s, u"/lis.fdb"_s, u"SYSDBA"_s, QString()}, u"myDB.txt"_s, folder.path());
    EXPECT_EQ(db.ConnectTimeout(), 15);
    db.SetConnectTimeout(0);
    EXPECT_EQ(db.ConnectTimeout(), 1);
}

TEST(TMyDBConnectTimeoutTest, ServerThatNeverAnswersFailsTheAttempt)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    TSilentServer server;
    ASSERT_NE(server.Port(), 0);
    TMyDB db(TMyDBInfo{u"127.0.0.1/%1"_s.arg(server.Port()), u"/lis.fdb"_s, u"SYSDBA"_s, u"masterkey"_s},
             u"myDB.txt"_s,
             folder.path());
    db.SetConnectTimeout(1);

    std::promise<bool> opened;
    std::future<bool> result = opened.get_future();
    std::thread attempt([&] { opened.set_value(db.IsOK(false)); });
    // A safety net against a hang, far below the client library's own 180 s:
    // when it passes, the silent connections are closed so the attempt ends.
    if (result.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        ADD_FAILURE() << "the connection attempt was still waiting for the server after 90 s";
        server.CloseAccepted();
    }
    attempt.join();

    EXPECT_FALSE(result.get());
    EXPECT_FALSE(db.Connected());
    EXPECT_GE(server.Accepted(), 1);
    EXPECT_FALSE(db.LastError().isEmpty());
}

}  // namespace
