#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "TLoadRun.h"
#include "config/TConfigJson.h"

// The real quillon executable, headless in a temporary folder set up by
// quillon-demo, driven by quillon-load's simulated analyzers.
namespace loadtest {

// How long one load phase may take before it fails the test: a safety net
// against a hang, never a measurement.
inline constexpr std::chrono::minutes kPhaseLimit{20};

inline int Milliseconds(std::chrono::milliseconds pDuration)
{
    return int(pDuration.count());
}

class TQuillonUnderLoad : public ::testing::Test
{
protected:
    // Sets the folder up with quillon-demo, lets pChange edit the
    // configuration, starts quillon --headless and waits until it serves with
    // its database.
    void StartQuillon(const std::function<void(TConfigValues&)>& pChange = {})
    {
        ASSERT_TRUE(runtime.isValid());
        ASSERT_TRUE(folder.Ok());
        port = apptest::FreePort();
        ASSERT_TRUE(folder.RunDemo(port));
        if (pChange) {
            TConfigJson config(folder.ConfigFile());
            TConfigValues values = *config.Snapshot();
            pChange(values);
            config.Publish(values);
            config.Save();
        }
        StartProgram();
    }

    // Starts quillon --headless in the folder that StartQuillon set up, again
    // after the program ended, and waits until it serves with its database.
    void StartProgram()
    {
        program = std::make_unique<apptest::TProgram>(
            folder.Executable(), QStringList{QStringLiteral("--headless")}, apptest::ChildEnvironment(runtime.path()));
        ASSERT_TRUE(program->Started());
        ASSERT_TRUE(program->WaitForOut(QStringLiteral("[OK] Conectado ao banco de dados.")));
        ASSERT_TRUE(program->WaitForOut(QStringLiteral("[OK] Servidor ativo na porta %1").arg(port)));
    }

    // pPhase tells the result messages of one run from those of another.
    TLoadOptions Options(int pAnalyzers, int pQueries, int pResults, const QString& pPhase = QString()) const
    {
        TLoadOptions options;
        options.port = quint16(port);
        options.analyzers = pAnalyzers;
        options.queries = pQueries;
        options.results = pResults;
        options.tag = tag + pPhase;
        // Safety nets only: a loaded machine may be slow, never wrong.
        options.senderMs = loadtest::Milliseconds(std::chrono::minutes(5));
        options.receiverMs = options.senderMs;
        options.encoding = TLoadRun::EncodingOfSetting(TConfigJson(folder.ConfigFile()).Snapshot()->tcpServer.encoding);
        return options;
    }

    // Runs the analyzers on threads of their own while this thread reads
    // Quillon's output (a full pipe would stop Quillon's logging).
    TLoadReport RunLoad(const TLoadOptions& pOptions)
    {
        auto running = std::async(std::launch::async, [pOptions] { return TLoadRun::Run(pOptions); });
        const bool ended = QTest::qWaitFor(
            [&] {
                program->Out();
                return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            Milliseconds(kPhaseLimit));
        EXPECT_TRUE(ended) << "the analyzers did not finish";
        return running.get();
    }

    // Every message sent and every answer right.
    static void ExpectAllServed(const TLoadReport& pReport, const TLoadOptions& pOptions)
    {
        EXPECT_EQ(pReport.errors, QStringList());
        EXPECT_EQ(pReport.queries, pOptions.analyzers * pOptions.queries);
        EXPECT_EQ(pReport.answers, pReport.queries);
        EXPECT_EQ(pReport.results, pOptions.analyzers * pOptions.results);
        EXPECT_EQ(pReport.messages, pReport.queries + pReport.results);
    }

    // Each result of pSent in the results folder once, with its bytes, and no
    // other file of the test's runs.
    void ExpectFiles(const QList<TSentResult>& pSent)
    {
        TFileCheck check;
        const QString results = ResultsFolder();
        auto checking =
            std::async(std::launch::async, [&] { check = TLoadRun::CheckFiles(results, tag, pSent, 60000); });
        const bool checked = QTest::qWaitFor(
            [&] {
                program->Out();
                return checking.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            Milliseconds(kPhaseLimit));
        EXPECT_TRUE(checked) << "the check of the files did not finish";
        checking.get();
        EXPECT_EQ(check.errors, QStringList());
        EXPECT_EQ(check.right, pSent.size());
    }

    QString ResultsFolder() const { return TConfigJson(folder.ConfigFile()).Snapshot()->analyzer.directoryToResults; }

    QString Log() const { return apptest::ReadLog(folder.LogFile()); }

    // The error lines Quillon logged since the start.
    QStringList LoggedErrors() const { return ErrorLines(LogLinesSince(folder.LogFile(), started)); }

    // One query of an order found: the database left connected, as before a
    // baseline of the process's figures.
    void QueryOnce()
    {
        TLoadOptions options = Options(1, 1, 0);
        options.byteByByteEvery = 0;
        TLoadReport report = RunLoad(options);
        EXPECT_EQ(report.answers, 1) << report.errors.join(u'\n').toStdString();
    }

    TProcessFigures Figures() const { return TProcessFigures::Of(program->Pid()); }

    // Waits, reading Quillon's output, until pDone holds. What Quillon does for
    // a message (a file written, a database error) comes before the line it
    // logs about it, and after the analyzer has its answer: a count taken as
    // soon as the files are there may miss the last line. The caller reports
    // what arrived when it returns false.
    bool WaitFor(const std::function<bool()>& pDone) const
    {
        return QTest::qWaitFor(
            [&] {
                program->Out();
                return pDone();
            },
            Milliseconds(std::chrono::minutes(1)));
    }

    // Waits until the threads and descriptors are back to pBaseline at most.
    void ExpectBackTo(const TProcessFigures& pBaseline)
    {
        TProcessFigures now;
        const bool back = QTest::qWaitFor(
            [&] {
                program->Out();
                now = Figures();
                return now.threads <= pBaseline.threads && now.descriptors <= pBaseline.descriptors;
            },
            60000);
        EXPECT_TRUE(back);
        EXPECT_LE(now.threads, pBaseline.threads);
        EXPECT_LE(now.descriptors, pBaseline.descriptors);
    }

    const QDateTime started = QDateTime::currentDateTime();
    QTemporaryDir runtime;
    apptest::TInstallFolder folder;
    int port = 0;
    QString tag = TLoadRun::NewTag();
    std::unique_ptr<apptest::TProgram> program;
};

}  // namespace loadtest
