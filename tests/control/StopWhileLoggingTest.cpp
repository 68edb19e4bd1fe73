#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <QTest>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ControlTestSupport.h"
#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "control/TServerControl.h"
#include "log/TLog.h"

// Stopping the server while its connection threads are all waiting for the
// main thread to write their log lines: the stop must end, with every line
// written.

namespace {

using namespace Qt::Literals::StringLiterals;
using controltest::kDeadline;
using controltest::MainLogLines;
using controltest::TControlContext;
using controltest::TWatchdog;

constexpr int kConnections = 16;

// An analyzer that opens a transmission and sends one frame after the other,
// each when the previous one is acknowledged, without ever ending it: its
// connection logs every frame. It stops when the server closes the connection.
class TChattyAnalyzer final
{
public:
    explicit TChattyAnalyzer(quint16 pPort)
        : fd(linktest::ConnectTo(pPort))
        , sender([this] { Run(); })
    {}
    ~TChattyAnalyzer()
    {
        stop = true;
        sender.join();
        if (fd >= 0) {
            close(fd);
        }
    }
    TChattyAnalyzer(const TChattyAnalyzer&) = delete;
    TChattyAnalyzer& operator=(const TChattyAnalyzer&) = delete;

    bool Connected() const { return fd >= 0; }
    bool ClosedByServer() const { return closedByServer.load(); }

private:
    bool Send(const QByteArray& pBytes)
    {
        return send(fd, pBytes.constData(), static_cast<size_t>(pBytes.size()), MSG_NOSIGNAL) == pBytes.size();
    }

    void Run()
    {
        if (fd < 0 || !Send("\x05"_ba)) {
            return;
        }
        int frame = 1;
        while (!stop) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            char buffer[64];
            const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
            if (received <= 0) {
                closedByServer = true;
                return;
            }
            if (QByteArrayView(buffer, received).contains('\x06')) {
                const QByteArray text = QByteArray::number(frame) + "P|" + QByteArray::number(frame) + "\r";
                frame = (frame + 1) % 8;
                if (!Send(linktest::Frame(text))) {
                    closedByServer = true;
                    return;
                }
            }
        }
    }

    int fd;
    std::atomic<bool> stop{false};
    std::atomic<bool> closedByServer{false};
    std::thread sender;
};

// Waits without running the event loop, so that nothing serves the hand-offs.
bool WaitWithoutEvents(const std::function<bool()>& pCondition)
{
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!pCondition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

struct TStopRow
{
    const char* name;
    bool byButton;  // the switch's "Desativar"; otherwise the stop on close
};

class TStopWhileLoggingTest : public ::testing::TestWithParam<TStopRow>
{};

TEST_P(TStopWhileLoggingTest, StopsWhileEveryConnectionWaitsToLog)
{
    TControlContext context;
    ASSERT_TRUE(context.Ok());
    TServerControl server(*context.global, *context.activityLog, context.view);
    const quint16 port = controltest::FreePort();
    ASSERT_NE(port, 0);
    context.view.tcpPortText = QString::number(port);
    server.Toggle();
    ASSERT_TRUE(server.Active()) << context.view.logLines.join(u'|').toStdString();

    std::vector<std::unique_ptr<TChattyAnalyzer>> analyzers;
    for (int i = 0; i < kConnections; ++i) {
        analyzers.push_back(std::make_unique<TChattyAnalyzer>(port));
        ASSERT_TRUE(analyzers.back()->Connected());
    }
    const bool logging = QTest::qWaitFor(
        [&] {
            return context.view.logLines.filter(u"Nova conexão: 127.0.0.1:"_s).size() == kConnections
                   && context.view.logLines.filter(u"<-- <STX>"_s).size() >= 4 * kConnections;
        },
        60000);
    ASSERT_TRUE(logging) << context.view.logLines.size() << " lines; last: "
                         << context.view.logLines.mid(context.view.logLines.size() - 5).join(u'|').toStdString();

    // From here nothing serves the hand-offs but the stop itself.
    ASSERT_TRUE(WaitWithoutEvents([&] { return context.activityLog->PendingLines() == kConnections; }))
        << context.activityLog->PendingLines() << " connections waiting to log";
    context.view.TakeCalls();
    {
        const TWatchdog watchdog("stopping the server while 16 connections log", kDeadline);
        if (GetParam().byButton) {
            server.Toggle();
        } else {
            server.StopServer();
        }
    }

    EXPECT_FALSE(server.Active());
    EXPECT_EQ(context.activityLog->PendingLines(), 0);
    EXPECT_EQ(context.view.logLines.filter(u"Conexão encerrada: 127.0.0.1:"_s).size(), kConnections);
    // The file got them too (a rotation may have moved the older ones to the backup).
    const QStringList file = MainLogLines(TLog::BackupFileName(context.global->logFileName)) + context.LogFile();
    EXPECT_EQ(file.filter(u"Conexão encerrada: 127.0.0.1:"_s).size(), kConnections);
    for (const auto& analyzer : analyzers) {
        EXPECT_TRUE(WaitWithoutEvents([&] { return analyzer->ClosedByServer(); }));
    }
    if (GetParam().byButton) {
        EXPECT_EQ(context.view.TakeCalls(),
                  (QStringList{u"ActiveCaption"_s,
                               u"ShowServerState(portEditable=true, Ativar, statusVisible=false, logsEnabled=false)"_s,
                               u"SetConnectivityCaption(Conectividade)"_s}));
    } else {
        EXPECT_TRUE(context.view.TakeCalls().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Stops,
                         TStopWhileLoggingTest,
                         ::testing::Values(TStopRow{"Deactivate", true}, TStopRow{"StopOnClose", false}),
                         [](const ::testing::TestParamInfo<TStopRow>& pInfo) { return std::string(pInfo.param.name); });

}  // namespace
