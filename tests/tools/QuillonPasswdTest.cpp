#include <csignal>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ProcessTestSupport.h"
#include "QtPrinters.h"
#include "auth/TBCrypt.h"
#include "config/TConfigJson.h"

// quillon-passwd run as a process on a configuration beside a quillon copy.

namespace {

using namespace Qt::Literals::StringLiterals;
using apptest::TInstallFolder;

class QuillonPasswd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.Ok());
        port = apptest::FreePort();
        folder.WriteConfig([this](TConfigValues& pValues) { pValues.tcpServer.port = port; });
    }

    apptest::TRunResult Passwd(const QStringList& pArguments, const QByteArray& pInput = QByteArray()) const
    {
        return apptest::Run(
            QStringLiteral(QUILLON_PASSWD_EXE), pArguments, apptest::ChildEnvironment(folder.Path()), pInput);
    }
    QString Hash() const { return TConfigJson(folder.ConfigFile()).Snapshot()->adminPassword; }
    static bool Matches(const QString& pPassword, const QString& pHash)
    {
        bool rehash = false;
        return TBCrypt::CheckPassword(pPassword, pHash, rehash);
    }

    TInstallFolder folder;
    int port = 0;
};

TEST_F(QuillonPasswd, SetsAndResetsTheHash)
{
    EXPECT_EQ(Passwd({u"--is-set"_s, folder.ConfigFile()}).exitCode, 1);

    const QString password = u"Laboratório 24h"_s;
    const apptest::TRunResult set = Passwd({folder.ConfigFile()}, password.toUtf8() + "\r\n");
    ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
    EXPECT_FALSE(set.out.contains(password) || set.err.contains(password));
    const QString first = Hash();
    EXPECT_TRUE(first.startsWith(u"$2a$10$"_s)) << first.toStdString();
    EXPECT_TRUE(Matches(password, first));
    EXPECT_EQ(Passwd({u"--is-set"_s, folder.ConfigFile()}).exitCode, 0);

    ASSERT_EQ(Passwd({folder.ConfigFile()}, "outra").exitCode, 0);
    const QString second = Hash();
    EXPECT_NE(second, first);
    EXPECT_TRUE(Matches(u"outra"_s, second));
    EXPECT_FALSE(Matches(password, second));
    // Every other setting stays.
    EXPECT_EQ(TConfigJson(folder.ConfigFile()).Snapshot()->tcpServer.port, port);
}

// Run by root for a service's user, the file stays that user's: the service
// could not read a file that root took over.
TEST_F(QuillonPasswd, KeepsTheOwnerOfTheFile)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    const QByteArray path = QFile::encodeName(folder.ConfigFile());
    ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
    ASSERT_EQ(Passwd({folder.ConfigFile()}, "nova-senha").exitCode, 0);
    struct stat info
    {};
    ASSERT_EQ(::stat(path.constData(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534U);
    EXPECT_EQ(info.st_gid, 65534U);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_TRUE(Matches(u"nova-senha"_s, Hash()));
}

TEST_F(QuillonPasswd, RefusesWithoutChanging)
{
    ASSERT_EQ(Passwd({folder.ConfigFile()}, "primeira\n").exitCode, 0);
    const QByteArray config = apptest::ReadFile(folder.ConfigFile());
    const QByteArray inputs[] = {QByteArray(), "\n", "\r\n"};
    for (const QByteArray& input : inputs) {
        SCOPED_TRACE(input.toStdString());
        const apptest::TRunResult run = Passwd({folder.ConfigFile()}, input);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(u"vazia"_s)) << run.err.toStdString();
    }
    EXPECT_EQ(apptest::ReadFile(folder.ConfigFile()), config);

    const QString missing = folder.FilePath(u"nao-existe.json"_s);
    const apptest::TRunResult noFile = Passwd({missing}, "x\n");
    EXPECT_EQ(noFile.exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_EQ(Passwd({}).exitCode, 2);
    EXPECT_EQ(Passwd({folder.ConfigFile(), folder.ConfigFile()}).exitCode, 2);
}

// The running Quillon holds the lock of its executable name and port: the
// tool refuses until it stops.
TEST_F(QuillonPasswd, RefusesWhileQuillonRuns)
{
    ASSERT_EQ(Passwd({folder.ConfigFile()}, "antes\n").exitCode, 0);
    const QString before = Hash();
    apptest::TProgram quillon(folder.Executable(), {u"--headless"_s}, apptest::ChildEnvironment(folder.Path()));
    ASSERT_TRUE(quillon.WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));

    const apptest::TRunResult refused = Passwd({folder.ConfigFile()}, "durante\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(u"Finalize o Quillon"_s)) << refused.err.toStdString();
    EXPECT_EQ(Hash(), before);

    quillon.Signal(SIGTERM);
    ASSERT_EQ(quillon.WaitForExit(), 0);
    EXPECT_EQ(Passwd({folder.ConfigFile()}, "depois\n").exitCode, 0);
    EXPECT_TRUE(Matches(u"depois"_s, Hash()));
}

}  // namespace
