#include <csignal>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "ProcessTestSupport.h"
#include "QtPrinters.h"

// A user outside group firebird cannot use the embedded engine's default lock
// folder (/tmp/firebird belongs to the packaged server). quillon-demo and the
// headless service give such a user a lock folder of its own and reach the
// demonstration database. Run as root, the test switches to "nobody".

namespace {

using namespace Qt::Literals::StringLiterals;
using apptest::TInstallFolder;
using apptest::TProgram;

constexpr uid_t kNobody = 65534;

bool GiveTo(const QString& pPath, uid_t pUser)
{
    if (chown(QFile::encodeName(pPath).constData(), pUser, pUser) != 0) {
        return false;
    }
    QDirIterator files(pPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        if (chown(QFile::encodeName(files.next()).constData(), pUser, pUser) != 0) {
            return false;
        }
    }
    return true;
}

TEST(NonRootStart, EmbeddedDatabaseWithAPrivateLockFolder)
{
    TInstallFolder folder;
    ASSERT_TRUE(folder.Ok());
    const QString demo = folder.FilePath(u"quillon-demo"_s);
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLON_DEMO_EXE), demo));
    const QString runtime = folder.FilePath(u"runtime"_s);
    ASSERT_TRUE(QDir().mkdir(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QString asUser;  // the program that switches users, when the test runs as root
    if (geteuid() == 0) {
        asUser = u"setpriv"_s;
        const QStringList probe = {u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"true"_s};
        if (apptest::Run(asUser, probe, QProcessEnvironment::systemEnvironment()).exitCode != 0) {
            GTEST_SKIP() << "running as root and setpriv cannot switch to the user nobody";
        }
        chmod(QFile::encodeName(folder.Path()).constData(), 0755);
        ASSERT_TRUE(GiveTo(folder.Path(), kNobody));
    }
    const auto command = [&](const QString& pProgram, const QStringList& pArguments) {
        if (asUser.isEmpty()) {
            return std::make_pair(pProgram, pArguments);
        }
        return std::make_pair(
            asUser,
            QStringList{u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"--"_s, pProgram} + pArguments);
    };
    QProcessEnvironment environment = apptest::ChildEnvironment(runtime);
    environment.insert(u"HOME"_s, folder.Path());

    const int port = apptest::FreePort();
    const auto [demoProgram, demoArguments] =
        command(demo, {u"--dir"_s, folder.Path(), u"--port"_s, QString::number(port)});
    const apptest::TRunResult created = apptest::Run(demoProgram, demoArguments, environment);
    ASSERT_EQ(created.exitCode, 0) << created.out.toStdString() << created.err.toStdString();

    const auto [program, arguments] = command(folder.Executable(), {u"--headless"_s});
    TProgram quillon(program, arguments, environment);
    ASSERT_TRUE(quillon.WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));
    EXPECT_TRUE(quillon.Out().contains(u"[OK] Conectado ao banco de dados."_s)) << quillon.Out().toStdString();
    const QStringList answer = [&] {
        const int analyzer = linktest::ConnectTo(quint16(port));
        const QStringList lines = apptest::AskPlain(analyzer, apptest::PlainQuery("1000002"));
        close(analyzer);
        return lines;
    }();
    ASSERT_EQ(answer.size(), 4) << answer.join(u'\n').toStdString();
    EXPECT_TRUE(answer.at(1).startsWith(u"P|1|||1000002|^JOAO PEDRO ASSUNCAO|"_s)) << answer.at(1).toStdString();

    quillon.Signal(SIGTERM);
    EXPECT_EQ(quillon.WaitForExit(), 0);
    // The programs arranged the engine's lock folder (the default one is
    // closed to this user) and the user made the database.
    if (!asUser.isEmpty() || access("/tmp/firebird", W_OK | X_OK) != 0) {
        EXPECT_TRUE(QFileInfo(runtime + u"/quillon-firebird"_s).isDir());
    }
    if (!asUser.isEmpty()) {
        EXPECT_EQ(QFileInfo(folder.FilePath(u"lis-demo.fdb"_s)).ownerId(), kNobody);
    }
}

}  // namespace
