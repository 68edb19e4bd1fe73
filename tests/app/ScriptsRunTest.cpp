#include <csignal>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "ProcessTestSupport.h"
#include "QtPrinters.h"
#include "auth/TBCrypt.h"
#include "config/TConfigJson.h"

// The README's run command on this build tree, without a display and without
// a terminal: the first run sets up the demonstration folder, makes up the
// administrator password and prints it once, and serves a query headless; the
// second run reuses all of it.

namespace {

using namespace Qt::Literals::StringLiterals;
using apptest::TProgram;

// A first run may still have to build the programs.
constexpr std::chrono::minutes kRunDeadline{25};

TEST(ScriptsRun, FirstRunSetsUpThenReuses)
{
    QTemporaryDir base;
    const QString runtime = base.filePath(u"runtime"_s);
    const QString folder = base.filePath(u"run"_s);
    ASSERT_TRUE(QDir().mkdir(runtime));
    QProcessEnvironment environment = apptest::ChildEnvironment(runtime);
    environment.insert(u"QUILLON_BUILD_DIR"_s, QStringLiteral(QUILLON_BUILD_DIR));
    environment.insert(u"QUILLON_RUN_DIR"_s, folder);
    const int port = apptest::FreePort();
    const QStringList command = {QStringLiteral(QUILLON_SOURCE_DIR "/scripts/run"), QString::number(port)};
    const QString active = u"[OK] Servidor ativo na porta %1"_s.arg(port);
    const QString passwordLine = u"Administrator password (shown only now): "_s;

    QByteArray config;
    {
        TProgram run(u"bash"_s, command, environment);
        ASSERT_TRUE(run.WaitForOut(active, kRunDeadline));
        const QRegularExpressionMatch printed =
            QRegularExpression(QRegularExpression::escape(passwordLine) + u"(\\S+)"_s).match(run.Out());
        ASSERT_TRUE(printed.hasMatch()) << run.Out().toStdString();
        EXPECT_EQ(run.Out().count(printed.captured(1)), 1);
        const QString hash = TConfigJson(folder + u"/quillon.json"_s).Snapshot()->adminPassword;
        bool rehash = false;
        EXPECT_TRUE(TBCrypt::CheckPassword(printed.captured(1), hash, rehash));

        const int analyzer = linktest::ConnectTo(quint16(port));
        const QStringList answer = apptest::AskPlain(analyzer, apptest::PlainQuery("1000003"));
        close(analyzer);
        ASSERT_EQ(answer.size(), 4) << answer.join(u'\n').toStdString();
        EXPECT_TRUE(answer.at(1).startsWith(u"P|1|||1000003|^ANTONIO CARLOS BRAGA|"_s)) << answer.at(1).toStdString();

        // scripts/run ends by becoming quillon: the signal reaches it.
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitForExit(), 0);
        config = apptest::ReadFile(folder + u"/quillon.json"_s);
    }
    {
        TProgram again(u"bash"_s, command, environment);
        ASSERT_TRUE(again.WaitForOut(active, kRunDeadline));
        EXPECT_FALSE(again.Out().contains(u"criad"_s)) << again.Out().toStdString();
        EXPECT_FALSE(again.Out().contains(passwordLine));
        EXPECT_EQ(apptest::ReadFile(folder + u"/quillon.json"_s), config);
        again.Signal(SIGTERM);
        EXPECT_EQ(again.WaitForExit(), 0);
    }
}

}  // namespace
