/*
 * Starts the demo program as a child process and judges it by its exit code, its output and the
 * files it leaves. The first test reads the new configuration and database through the
 * application's own classes, then runs the program again and compares both files byte for byte.
 * The others cover a configuration path of one's own and command lines that must be refused before
 * anything is written.
 */
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"
#include "control/TDatabaseSupervisor.h"
#include "db/TMyDB.h"

// quillon-demo run as a process: the database and the configuration it makes,
// and a second run that keeps both.

namespace {

using namespace Qt::Literals::StringLiterals;
using apptest::TInstallFolder;

// The folder given as pRuntime goes into the child's environment and is separate from the --dir
// argument, so a test has to pass both.
apptest::TRunResult Demo(const QStringList& pArguments, const QString& pRuntime)
{
    return apptest::Run(QStringLiteral(QUILLON_DEMO_EXE), pArguments, apptest::ChildEnvironment(pRuntime));
}

TEST(QuillonDemo, CreatesOnceThenKeeps)
{
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    const int port = apptest::FreePort();
    ASSERT_TRUE(folder.RunDemo(port));

    const QString database = folder.FilePath(u"lis-demo.fdb"_s);
    const QString results = folder.FilePath(u"resultados"_s);
    {
        // Read in its own block, so the configuration object is gone before the program runs again
        // on the same file.
        const TConfigJson config(folder.ConfigFile());
        const auto values = config.Snapshot();
        EXPECT_EQ(values->myDBInfo.server, u"/3050"_s);
        EXPECT_EQ(values->myDBInfo.database, database);
        EXPECT_EQ(values->analyzer.corvelId, 1);
        EXPECT_EQ(values->analyzer.dialect, u"auto"_s);
        EXPECT_FALSE(values->analyzer.HasExams());
        EXPECT_EQ(values->analyzer.directoryToResults, results);
        EXPECT_EQ(values->tcpServer.port, port);
        EXPECT_TRUE(values->activeServerOnStart);
        EXPECT_EQ(values->adminPassword, QString());
    }
    EXPECT_TRUE(QFileInfo(results).isDir());
    // No file with the .part ending may remain beside the finished database.
    EXPECT_FALSE(QFileInfo::exists(database + u".part"_s));
    {
        // The analyzer list of the window: the demo analyzer with the ASTM interface.
        QTemporaryDir logs;
        // The block also ends the database connection before the file is read as bytes. A
        // connection still open could change the file between the two readings.
        TMyDB db(TMyDBInfo{u"/3050"_s, database, u"SYSDBA"_s, QString()}, u"myDB.txt"_s, logs.path());
        const std::unique_ptr<TDataSet> analyzers = db.Select(TDatabaseSupervisor::kAnalyzersQuery, false);
        ASSERT_TRUE(analyzers);
        // Stops the test when there is no row, because the checks below read values from it.
        ASSERT_EQ(analyzers->RecordCount(), 1);
        EXPECT_EQ(analyzers->Value(analyzers->FindField(u"apa_cod"_s)).toInt(), 1);
        EXPECT_EQ(analyzers->Value(analyzers->FindField(u"apa_dsc"_s)).toString(), u"Bioquímica Demonstração"_s);
    }

    const QByteArray config = apptest::ReadFile(folder.ConfigFile());
    const QByteArray data = apptest::ReadFile(database);
    // Asks for another port than the first run. A program that wrote the configuration again would
    // store port + 1, and the comparison of bytes below would fail.
    const apptest::TRunResult again =
        Demo({u"--dir"_s, folder.Path(), u"--port"_s, QString::number(port + 1)}, folder.Path());
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains(u"Banco de dados existente mantido"_s)) << again.out.toStdString();
    EXPECT_TRUE(again.out.contains(u"Configuração existente mantida"_s)) << again.out.toStdString();
    EXPECT_EQ(apptest::ReadFile(folder.ConfigFile()), config);
    // Compares inside EXPECT_TRUE, so a failure does not print the whole database as EXPECT_EQ
    // would.
    EXPECT_TRUE(apptest::ReadFile(database) == data);
}

TEST(QuillonDemo, DefaultPortAndOwnConfigurationFile)
{
    QTemporaryDir folder;
    // The configuration lies outside the demo folder. Its parent is created here, while the demo
    // folder is left for the program to make.
    const QString configFile = folder.filePath(u"outro/lab.json"_s);
    ASSERT_TRUE(QDir().mkpath(folder.filePath(u"outro"_s)));
    const apptest::TRunResult run =
        Demo({u"--dir"_s, folder.filePath(u"demo"_s), u"--config"_s, configFile}, folder.path());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(TConfigJson(configFile).Snapshot()->tcpServer.port, 6000);
    // With --config given, no second configuration may appear under the usual name in the demo
    // folder.
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(u"demo/quillon.json"_s)));
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(u"demo/lis-demo.fdb"_s)));
}

TEST(QuillonDemo, BadCommandLines)
{
    QTemporaryDir folder;
    // In order: no folder, ports 0 and 65536 just outside the range 1 to 65535, a port in words,
    // an argument too many and an unknown option.
    const QStringList cases[] = {
        {},
        {u"--dir"_s, folder.path(), u"--port"_s, u"0"_s},
        {u"--dir"_s, folder.path(), u"--port"_s, u"65536"_s},
        {u"--dir"_s, folder.path(), u"--port"_s, u"seis mil"_s},
        {u"--dir"_s, folder.path(), u"extra"_s},
        {u"--pasta"_s, folder.path()},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const apptest::TRunResult run = Demo(arguments, folder.path());
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_FALSE(run.err.isEmpty());
    }
    // The folder is a valid target in most of the cases, so finding it empty shows that the
    // arguments were checked before any file was made.
    EXPECT_TRUE(QDir(folder.path()).isEmpty());
}

}  // namespace
