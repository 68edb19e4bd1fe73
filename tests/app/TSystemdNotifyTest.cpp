/*
 * Checks that TSystemdNotify sends the right datagrams, takes its settings from the environment
 * and reports failures through its return value and LastError(). A test that expects messages
 * starts a listener first, builds the notifier from the listener's name, directly or through
 * NOTIFY_SOCKET, and then compares what arrived. The environment belongs to the whole process, so
 * the fixture clears the three variables around each test, and a test must set them before it
 * calls FromEnvironment().
 */
#include <cstdlib>

#include <gtest/gtest.h>
#include <unistd.h>

#include "NotifyTestSupport.h"
#include "TSystemdNotify.h"

// The notification protocol of a Type=notify service, against a real AF_UNIX
// datagram socket standing for the service manager.

namespace {

using notifytest::TNotifyListener;
using namespace std::chrono_literals;

// The variables of the service manager, set for one test and restored after.
class TSystemdNotifyTest : public ::testing::Test
{
protected:
    // The test run may itself have been started by a service manager, so inherited values must go
    // before a test begins.
    void SetUp() override
    {
        for (const char* name : kNames) {
            ::unsetenv(name);
        }
    }
    // Clearing again keeps the variables set by one test out of the next one in the same process.
    void TearDown() override { SetUp(); }

    static constexpr const char* kNames[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
};

TEST_F(TSystemdNotifyTest, SendsEachStateToASocketFile)
{
    TNotifyListener manager;
    ASSERT_TRUE(manager.Ok());
    const TSystemdNotify notify(manager.Name(), 0us);
    ASSERT_TRUE(notify.Enabled());
    EXPECT_TRUE(notify.Ready()) << notify.LastError().toStdString();
    EXPECT_TRUE(notify.Watchdog()) << notify.LastError().toStdString();
    EXPECT_TRUE(notify.Stopping()) << notify.LastError().toStdString();
    EXPECT_TRUE(notify.Ready(QStringLiteral("Servidor ativo na porta 6000")));
    EXPECT_TRUE(notify.Status(QStringLiteral("duas\nlinhas")));
    // A newline separates assignments within one datagram, as in "READY=1\nSTATUS=...". The status
    // text "duas\nlinhas" must therefore arrive with a blank in place of its newline, or "linhas"
    // would be read as an assignment of its own.
    EXPECT_EQ(manager.Messages(),
              (QList<QByteArray>{"READY=1",
                                 "WATCHDOG=1",
                                 "STOPPING=1",
                                 "READY=1\nSTATUS=Servidor ativo na porta 6000",
                                 "STATUS=duas linhas"}));
}

TEST_F(TSystemdNotifyTest, SendsToAnAbstractName)
{
    TNotifyListener manager(true);
    ASSERT_TRUE(manager.Ok());
    ASSERT_TRUE(manager.Name().startsWith(u'@'));
    ::setenv("NOTIFY_SOCKET", manager.Name().toLocal8Bit().constData(), 1);
    const TSystemdNotify notify = TSystemdNotify::FromEnvironment();
    EXPECT_EQ(notify.Socket(), manager.Name());
    EXPECT_TRUE(notify.Ready()) << notify.LastError().toStdString();
    EXPECT_TRUE(notify.Stopping()) << notify.LastError().toStdString();
    EXPECT_EQ(manager.Messages(), (QList<QByteArray>{"READY=1", "STOPPING=1"}));
}

TEST_F(TSystemdNotifyTest, WithoutNotifySocketNothingIsSent)
{
    TNotifyListener manager;
    ASSERT_TRUE(manager.Ok());
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    // A watchdog timeout alone is not enough: without a socket to send to, the interval must stay
    // 0 as well.
    const TSystemdNotify notify = TSystemdNotify::FromEnvironment();
    EXPECT_FALSE(notify.Enabled());
    EXPECT_FALSE(notify.Ready());
    EXPECT_FALSE(notify.Watchdog());
    EXPECT_FALSE(notify.Stopping());
    EXPECT_EQ(notify.WatchdogInterval(), 0ms);
    EXPECT_FALSE(TSystemdNotify().Ready());
    EXPECT_TRUE(manager.Messages().isEmpty()) << manager.Describe();
}

TEST_F(TSystemdNotifyTest, WatchdogIntervalIsHalfTheTimeout)
{
    TNotifyListener manager;
    ASSERT_TRUE(manager.Ok());
    ::setenv("NOTIFY_SOCKET", manager.Name().toLocal8Bit().constData(), 1);
    EXPECT_EQ(TSystemdNotify::FromEnvironment().WatchdogInterval(), 0ms) << "no WATCHDOG_USEC, no watchdog";

    ::setenv("WATCHDOG_USEC", "30000000", 1);
    // 30000000 microseconds are 30 s, and half of that is 15000 ms, which leaves room for a late
    // message before the timeout.
    EXPECT_EQ(TSystemdNotify::FromEnvironment().WatchdogInterval(), 15000ms);

    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    EXPECT_EQ(TSystemdNotify::FromEnvironment().WatchdogInterval(), 15000ms) << "meant for this process";

    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
    // Any number other than this process's own will do; no process with that number has to exist.
    EXPECT_EQ(TSystemdNotify::FromEnvironment().WatchdogInterval(), 0ms) << "meant for another process";

    ::unsetenv("WATCHDOG_PID");
    ::setenv("WATCHDOG_USEC", "nonsense", 1);
    // WATCHDOG_PID is removed first, so the 0 can come only from the timeout that is no number.
    EXPECT_EQ(TSystemdNotify::FromEnvironment().WatchdogInterval(), 0ms);
}

TEST_F(TSystemdNotifyTest, ASocketThatIsNotThereFailsWithTheReason)
{
    QTemporaryDir dir;
    const TSystemdNotify missing(dir.filePath(QStringLiteral("missing")), 0us);
    EXPECT_FALSE(missing.Ready());
    EXPECT_TRUE(missing.LastError().contains(QStringLiteral("missing"))) << missing.LastError().toStdString();

    // The name starts with neither "/" nor "@", so it is neither a full path nor an abstract name.
    const TSystemdNotify relative(QStringLiteral("relative/path"), 0us);
    EXPECT_FALSE(relative.Ready());
    EXPECT_FALSE(relative.LastError().isEmpty());

    // The path has 201 characters, more than the 108 bytes that sun_path holds on Linux, so it
    // must be refused rather than cut short.
    const TSystemdNotify tooLong(u'/' + QString(200, u'x'), 0us);
    EXPECT_FALSE(tooLong.Ready());
    EXPECT_FALSE(tooLong.LastError().isEmpty());
}

}  // namespace
