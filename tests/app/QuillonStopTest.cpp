#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

const QString kNotWaited = u"[ERRO] A parada não terminou em 5000 ms"_s;

TEST(QuillonStopTest, AStopEndsTheServiceWhateverItWaitsOn)
{
    struct TRow
    {
        const char* name;
        // Points the service at the share that hangs or at the silent server.
        std::function<void(TConfigValues&, const QString& pShare, quint16 pSilentPort)> setUp;
        bool spooled;  // a result waits in the spool
    };
    const TRow rows[] = {
        {.name = "a results share that hangs, with a result in the spool",
         .setUp = [](TConfigValues& pValues,
                     const QString& pShare,
                     quint16) { pValues.analyzer.directoryToResults = pShare; },
         .spooled = true},
        {.name = "a database server that accepts and never answers",
         .setUp =
             [](TConfigValues& pValues, const QString&, quint16 pSilentPort) {
                 pValues.myDBInfo.server = u"127.0.0.1/%1"_s.arg(pSilentPort);
                 pValues.myDBInfo.database = u"/srv/lis.fdb"_s;
             },
         .spooled = false},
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
        ASSERT_TRUE(program.WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(), 0);
        EXPECT_TRUE(program.Out().contains(u"[INFO] SIGTERM recebido: parando o servidor."_s))
            << program.Out().toStdString();
        EXPECT_TRUE(program.Err().contains(kNotWaited)) << program.Err().toStdString();
        // The waiting result is still there, under one name or another.
        if (row.spooled) {
            hanging.Abort();
            const QStringList left = QDir(spool).entryList(QDir::Files | QDir::Hidden);
            EXPECT_EQ(left.filter(u".astm"_s).size(), 1) << left.join(u' ').toStdString();
        }
    }
}

}  // namespace
