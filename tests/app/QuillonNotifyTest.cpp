#include <csignal>

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NotifyTestSupport.h"
#include "ProcessTestSupport.h"
#include "QtPrinters.h"

// The headless quillon started as the unit quillon@.service starts it: with
// NOTIFY_SOCKET and WATCHDOG_USEC set, it says READY=1 once the log says how
// the server's start went, pings the watchdog from its event loop, and says
// STOPPING=1 when a signal stops it.

namespace {

using namespace Qt::Literals::StringLiterals;
using apptest::TInstallFolder;
using apptest::TProgram;
using notifytest::TNotifyListener;

QProcessEnvironment ServiceEnvironment(const QString& pRuntime, const TNotifyListener& pManager, int pWatchdogUsec)
{
    QProcessEnvironment environment = apptest::ChildEnvironment(pRuntime);
    environment.insert(u"NOTIFY_SOCKET"_s, pManager.Name());
    if (pWatchdogUsec > 0) {
        environment.insert(u"WATCHDOG_USEC"_s, QString::number(pWatchdogUsec));
    }
    return environment;
}

TEST(TQuillonNotify, ReadyWatchdogAndStopping)
{
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket name" : "socket file");
        QTemporaryDir runtime;
        TInstallFolder folder;
        ASSERT_TRUE(folder.Ok());
        const int port = apptest::FreePort();
        folder.WriteConfig([port](TConfigValues& pValues) { pValues.tcpServer.port = port; });
        TNotifyListener manager(abstract);
        ASSERT_TRUE(manager.Ok());

        // 300 ms: a ping every 150 ms.
        TProgram program(folder.Executable(), {u"--headless"_s}, ServiceEnvironment(runtime.path(), manager, 300000));
        ASSERT_TRUE(program.Started());
        ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Describe() << program.Err().toStdString();
        // READY=1 comes after the line that says the server listens, with the
        // same news for systemctl status.
        EXPECT_TRUE(program.Out().contains(u"[OK] Servidor ativo na porta %1"_s.arg(port)))
            << program.Out().toStdString();
        EXPECT_TRUE(manager.Messages().first().split('\n').contains("STATUS=Servidor ativo na porta "
                                                                    + QByteArray::number(port)))
            << manager.Describe();
        EXPECT_EQ(manager.Count("STOPPING=1"), 0);

        ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 4)) << manager.Describe();
        EXPECT_EQ(manager.Count("READY=1"), 1) << manager.Describe();

        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(), 0);
        EXPECT_EQ(manager.Count("STOPPING=1"), 1) << manager.Describe();
        // Nothing after the stop began but the stop.
        const QList<QByteArray> messages = manager.Messages();
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_TRUE(messages.last().startsWith("STOPPING=1")) << manager.Describe();
        EXPECT_TRUE(program.Out().contains(u"[INFO] SIGTERM recebido: parando o servidor."_s))
            << program.Out().toStdString();
    }
}

// A port that cannot be listened on: READY=1 once the error is logged (with a
// status that says so), no watchdog, and exit code 1 for the manager to restart.
TEST(TQuillonNotify, ReadyAfterTheStartHasLoggedWhyItCannotListen)
{
    QTemporaryDir runtime;
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    const int taken = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    const int off = 0;
    ::setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin6_port);
    folder.WriteConfig([port](TConfigValues& pValues) { pValues.tcpServer.port = port; });
    TNotifyListener manager;
    ASSERT_TRUE(manager.Ok());

    TProgram program(folder.Executable(), {u"--headless"_s}, ServiceEnvironment(runtime.path(), manager, 300000));
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.WaitForExit(), 1);
    ::close(taken);
    EXPECT_TRUE(program.Out().contains(u"Não foi possível escutar na porta %1"_s.arg(port)))
        << program.Out().toStdString();
    const QList<QByteArray> messages = manager.Messages();
    ASSERT_EQ(messages.size(), 1) << manager.Describe();
    EXPECT_TRUE(messages.first().startsWith("READY=1\nSTATUS=Servidor não ativado")) << manager.Describe();
}

// In a link mode the status names what was opened (or that nothing was).
TEST(TQuillonNotify, TheStatusOfALinkModeNamesWhatItOpens)
{
    const int port = apptest::FreePort();
    const QString analyzer = u"127.0.0.1:%1"_s.arg(port);
    const struct
    {
        const char* name;
        TLinkSettings::TMode mode;
        QString device;
        QString host;
        int exitCode;
        QByteArray status;
    } rows[] = {
        {"client",
         TLinkSettings::TMode::TcpClient,
         {},
         u"127.0.0.1"_s,
         0,
         "STATUS=Cliente do aparelho " + analyzer.toUtf8() + " ativo"},
        {"client without a host",
         TLinkSettings::TMode::TcpClient,
         {},
         {},
         1,
         "STATUS=Cliente do aparelho não ativado (motivo no log)"},
        {"serial",
         TLinkSettings::TMode::Serial,
         u"/nonexistent/ttyUSB7"_s,
         {},
         0,
         "STATUS=Porta serial /nonexistent/ttyUSB7 ativa"},
        {"serial without a device",
         TLinkSettings::TMode::Serial,
         {},
         {},
         1,
         "STATUS=Porta serial não ativada (motivo no log)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir runtime;
        TInstallFolder folder;
        ASSERT_TRUE(folder.Ok());
        folder.WriteConfig([&](TConfigValues& pValues) {
            pValues.link.inFile = true;
            pValues.link.mode = row.mode;
            pValues.link.device = row.device;
            pValues.link.host = row.host;
            pValues.link.port = port;
        });
        TNotifyListener manager;
        ASSERT_TRUE(manager.Ok());
        TProgram program(folder.Executable(), {u"--headless"_s}, ServiceEnvironment(runtime.path(), manager, 0));
        ASSERT_TRUE(program.Started());
        ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Describe() << program.Err().toStdString();
        EXPECT_TRUE(manager.Messages().first().split('\n').contains(row.status)) << manager.Describe();
        if (row.exitCode == 0) {
            program.Signal(SIGTERM);
        }
        EXPECT_EQ(program.WaitForExit(), row.exitCode);
    }
}

// Without NOTIFY_SOCKET (started by hand) nothing is sent: the listener, whose
// name the program is not told, gets nothing, and the program serves as ever.
// READY=1 and STOPPING=1 would have gone before the process ended, and a local
// datagram is in the listener's queue once sent: the end is the wait.
TEST(TQuillonNotify, WithoutNotifySocketNothingIsSent)
{
    QTemporaryDir runtime;
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    const int port = apptest::FreePort();
    folder.WriteConfig([port](TConfigValues& pValues) { pValues.tcpServer.port = port; });
    TNotifyListener manager;
    ASSERT_TRUE(manager.Ok());
    QProcessEnvironment environment = apptest::ChildEnvironment(runtime.path());
    environment.insert(u"WATCHDOG_USEC"_s, u"300000"_s);
    TProgram program(folder.Executable(), {u"--headless"_s}, environment);
    ASSERT_TRUE(program.WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_TRUE(manager.Messages().isEmpty()) << manager.Describe();
}

}  // namespace
