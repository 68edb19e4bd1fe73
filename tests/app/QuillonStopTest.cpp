#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProcessTestSupport.h"
#include "QtPrinters.h"
#include "THangingMount.h"
#include "TSilentServer.h"

// The headless service asked to stop while a part of it waits on something
// that never answers: it ends within its stop deadline, with the exit code of
// a stop, saying on standard error that it did not wait.

namespace {

using namespace Qt::Literals::StringLiterals;
using apptest::TInstallFolder;
using apptest::TProgram;

// A socket listening on pPort on every address, or -1.
int TakePort(int pPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(quint16(pPort));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

const QString kNotWaited = u"[ERRO] A parada não terminou em 5000 ms"_s;

TEST(QuillonStopTest, AStopEndsTheServiceWhateverItWaitsOn)
{
    struct TRow
    {
        const char* name;
        // Points the service at the share that hangs or at the silent server.
        std::function<void(TConfigValues&, const QString& pShare, quint16 pSilentPort)> setUp;
        bool spooled;    // a result waits in the spool
        bool portTaken;  // the service cannot listen: it ends by itself, with exit code 1
    };
    const TRow rows[] = {
        {.name = "a results share that hangs, with a result in the spool",
         .setUp = [](TConfigValues& pValues,
                     const QString& pShare,
                     quint16) { pValues.analyzer.directoryToResults = pShare; },
         .spooled = true,
         .portTaken = false},
        {.name = "a port that cannot be listened on, with the results share hanging",
         .setUp = [](TConfigValues& pValues,
                     const QString& pShare,
                     quint16) { pValues.analyzer.directoryToResults = pShare; },
         .spooled = true,
         .portTaken = true},
        {.name = "a database server that accepts and never answers",
         .setUp =
             [](TConfigValues& pValues, const QString&, quint16 pSilentPort) {
                 pValues.myDBInfo.server = u"127.0.0.1/%1"_s.arg(pSilentPort);
                 pValues.myDBInfo.database = u"/srv/lis.fdb"_s;
             },
         .spooled = false,
         .portTaken = false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TInstallFolder folder;
        ASSERT_TRUE(folder.Ok());
        const QString share = folder.FilePath(u"share"_s);
        THangingMount hanging(share);
        if (row.spooled && !hanging.Mounted()) {
            std::printf("skipped: no hanging file system here: %s\n", hanging.Why().c_str());
            continue;
        }
        TSilentServer silent;
        ASSERT_NE(silent.Port(), 0);
        const int port = apptest::FreePort();
        // A listener on every address keeps the port from the service.
        const int taken = row.portTaken ? TakePort(port) : -1;
        if (row.portTaken) {
            ASSERT_GE(taken, 0);
        }
        folder.WriteConfig([&](TConfigValues& pValues) {
            pValues.tcpServer.port = port;
            row.setUp(pValues, share, silent.Port());
        });
        // A result waiting in the spool, as a run whose results folder was away left it.
        const QString spool = folder.FilePath(u"resultados-pendentes"_s);
        if (row.spooled) {
            ASSERT_TRUE(QDir().mkpath(spool));
            QFile waiting(spool + u"/quillon~20270102-101010000-000001-0a0b0c0d.astm"_s);
            ASSERT_TRUE(waiting.open(QIODevice::WriteOnly));
            waiting.write("H|1\r\nP|1|||SMP01\r\nL|1|N\r\n");
            waiting.close();
        }

        TProgram program(
            folder.Executable(), {u"--headless"_s}, apptest::ChildEnvironment(folder.Path()), folder.Path());
        ASSERT_TRUE(program.Started());
        if (row.portTaken) {
            EXPECT_EQ(program.WaitForExit(), 1);
        } else {
            ASSERT_TRUE(program.WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));
            program.Signal(SIGTERM);
            EXPECT_EQ(program.WaitForExit(), 0);
            EXPECT_TRUE(program.Out().contains(u"[INFO] SIGTERM recebido: parando o servidor."_s))
                << program.Out().toStdString();
        }
        EXPECT_TRUE(program.Err().contains(kNotWaited)) << program.Err().toStdString();
        if (taken >= 0) {
            close(taken);
        }
        // The waiting result is still there, under one name or another.
        if (row.spooled) {
            hanging.Abort();
            const QStringList left = QDir(spool).entryList(QDir::Files | QDir::Hidden);
            EXPECT_EQ(left.filter(u".astm"_s).size(), 1) << left.join(u' ').toStdString();
        }
    }
}

}  // namespace
