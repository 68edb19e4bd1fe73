/*
 * Runs the password tool as a child process against the configuration in a fixture's install
 * folder, and judges it by exit code, messages and what the file holds afterwards. A password goes
 * in through standard input; the stored hash is read back from the file and checked with bcrypt.
 * Refusals are proved by the hash or the file's bytes staying as they were. The lock tests store a
 * password first, then hold or break a lock and run the tool again. When a password is being set,
 * exit code 0 means stored, 1 refused and 2 wrong arguments.
 */
#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ProcessTestSupport.h"
#include "QtPrinters.h"
#include "auth/TBCrypt.h"
#include "config/TConfigJson.h"
#include "config/TSingleInstance.h"

// quillon-passwd run as a process on a configuration beside a quillon copy.

namespace {

using namespace Qt::Literals::StringLiterals;
using apptest::TInstallFolder;

// GoogleTest builds a new fixture for each test, so the folder, the port and the stored password
// start afresh.
class QuillonPasswd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.Ok());
        port = apptest::FreePort();
        // Quillon listens on this port and has it in the name of its lock, so a free one keeps the
        // tests apart from another Quillon on the machine.
        folder.WriteConfig([this](TConfigValues& pValues) { pValues.tcpServer.port = port; });
    }

    apptest::TRunResult Passwd(const QStringList& pArguments, const QByteArray& pInput = QByteArray()) const
    {
        return apptest::Run(
            QStringLiteral(QUILLON_PASSWD_EXE), pArguments, apptest::ChildEnvironment(folder.Path()), pInput);
    }
    // Builds a new TConfigJson on each call, so the hash comes from the file the child process
    // wrote and not from settings loaded earlier.
    QString Hash() const { return TConfigJson(folder.ConfigFile()).Snapshot()->adminPassword; }
    // bcrypt salts its hashes, so two hashes of one password differ and a plain comparison would
    // not do. The rehash result is required by the call and ignored here.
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
    // With --is-set the exit code is the answer: 1 while no password is stored, 0 once there is
    // one, as checked again after the first run.
    EXPECT_EQ(Passwd({u"--is-set"_s, folder.ConfigFile()}).exitCode, 1);

    const QString password = u"Laboratório 24h"_s;
    // The input ends in CR LF while the check below uses the bare password, so both bytes must be
    // cut off before hashing. The "ó" shows that the input is read as UTF-8.
    const apptest::TRunResult set = Passwd({folder.ConfigFile()}, password.toUtf8() + "\r\n");
    ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
    EXPECT_FALSE(set.out.contains(password) || set.err.contains(password));
    const QString first = Hash();
    // The prefix names the bcrypt variant 2a and the cost 10, which is 2^10 = 1024 rounds of key
    // setup.
    EXPECT_TRUE(first.startsWith(u"$2a$10$"_s)) << first.toStdString();
    EXPECT_TRUE(Matches(password, first));
    EXPECT_EQ(Passwd({u"--is-set"_s, folder.ConfigFile()}).exitCode, 0);

    // No line ending this time: the end of the input closes the password as well.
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
    // Ids other than root's 0 are enough here; a file written anew by root would come back with 0
    // and fail the checks below.
    ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
    ASSERT_EQ(Passwd({folder.ConfigFile()}, "nova-senha").exitCode, 0);
    struct stat info
    {};
    ASSERT_EQ(::stat(path.constData(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534U);
    EXPECT_EQ(info.st_gid, 65534U);
    // The mask drops the file type bits of st_mode. 0600 leaves the hash readable by the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_TRUE(Matches(u"nova-senha"_s, Hash()));
}

TEST_F(QuillonPasswd, RefusesWithoutChanging)
{
    // Stores a password first, so that a refused run has something to lose.
    ASSERT_EQ(Passwd({folder.ConfigFile()}, "primeira\n").exitCode, 0);
    // The raw bytes are kept, not just the hash, so a change to another setting would fail the
    // test too.
    const QByteArray config = apptest::ReadFile(folder.ConfigFile());
    // Three ways of giving nothing: the input ends at once, or it holds just a line ending, which
    // leaves an empty password once cut off.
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
    // A wrong path must not leave a new configuration behind.
    EXPECT_FALSE(QFileInfo::exists(missing));
    // Exit code 2 is for a wrong number of arguments, here none and two, as opposed to 1 for a
    // file or password that is refused.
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
    // The tool may run only once the server is up; started at once, it could look before Quillon
    // has taken its lock.
    ASSERT_TRUE(quillon.WaitForOut(u"[OK] Servidor ativo na porta %1"_s.arg(port)));

    const apptest::TRunResult refused = Passwd({folder.ConfigFile()}, "durante\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(u"Finalize o Quillon"_s)) << refused.err.toStdString();
    EXPECT_EQ(Hash(), before);

    quillon.Signal(SIGTERM);
    // Waiting for the exit matters: the lock goes with the process, and the next run expects to
    // find it free.
    ASSERT_EQ(quillon.WaitForExit(), 0);
    EXPECT_EQ(Passwd({folder.ConfigFile()}, "depois\n").exitCode, 0);
    EXPECT_TRUE(Matches(u"depois"_s, Hash()));
}

// A copy started before its port was changed in the file holds the lock of
// the old port, and the file's own lock: the tool finds it by the file.
TEST_F(QuillonPasswd, RefusesWhileACopyOnAnotherPortUsesTheFile)
{
    ASSERT_EQ(Passwd({folder.ConfigFile()}, "antes\n").exitCode, 0);
    const QString other = folder.FilePath(u"outro.json"_s);
    // Same contents under another name, so the two rows differ just in the file that the lock is
    // named after.
    ASSERT_TRUE(QFile::copy(folder.ConfigFile(), other));

    struct TRow
    {
        const char* name;
        QString configFile;  // the file the running copy uses
        int exitCode;
    };
    // The order counts: the second row replaces the password "antes", which the first row still
    // expects to find.
    const TRow rows[] = {
        {.name = "the same file", .configFile = folder.ConfigFile(), .exitCode = 1},
        {.name = "another file", .configFile = other, .exitCode = 0},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The test process takes both locks itself and so stands in for the running copy; each
        // round has its own pair.
        TSingleInstance fileLock(TSingleInstance::ConfigNameFor(row.configFile), folder.Path());
        // The file says port, so a lock for port + 1 is not the one its setting leads to. The
        // second row shows that this lock alone does not stop the tool.
        TSingleInstance portLock(TSingleInstance::NameFor(folder.Executable(), port + 1), folder.Path());
        ASSERT_EQ(fileLock.Acquire(), TSingleInstance::TState::Acquired) << fileLock.error().toStdString();
        ASSERT_EQ(portLock.Acquire(), TSingleInstance::TState::Acquired) << portLock.error().toStdString();

        const apptest::TRunResult run = Passwd({folder.ConfigFile()}, "durante\n");
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
        EXPECT_EQ(run.err.contains(u"Finalize o Quillon"_s), row.exitCode == 1) << run.err.toStdString();
        EXPECT_EQ(Matches(u"durante"_s, Hash()), row.exitCode == 0);
        EXPECT_EQ(Matches(u"antes"_s, Hash()), row.exitCode == 1);
    }
}

// Run by root for the service's user: the service holds its locks in that
// user's own lock folder, which the tool looks in too.
TEST_F(QuillonPasswd, RootFindsACopyThatRunsAsTheFilesOwner)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root runs the tool for another user";
    }
    ASSERT_EQ(Passwd({folder.ConfigFile()}, "antes\n").exitCode, 0);
    constexpr uid_t kService = 65534;
    ASSERT_EQ(::chown(QFile::encodeName(folder.ConfigFile()).constData(), kService, kService), 0);
    // The lock folder has the user's id in its name: /tmp/quillon-65534 for this owner.
    const QString owners = u"/tmp/quillon-%1"_s.arg(kService);
    const bool made = QDir().mkpath(owners);
    ASSERT_TRUE(made);
    ::chown(QFile::encodeName(owners).constData(), kService, kService);
    const QByteArray lockFile = QFile::encodeName(owners + u'/' + TSingleInstance::ConfigNameFor(folder.ConfigFile()));
    // O_CLOEXEC keeps the descriptor out of the tool's process, so the test alone holds the lock
    // and closing it below releases it.
    const int held = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // LOCK_NB makes the test fail at once, instead of hanging, when another process holds the
    // lock.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    const apptest::TRunResult run = Passwd({folder.ConfigFile()}, "durante\n");
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(u"Finalize o Quillon"_s)) << run.err.toStdString();
    EXPECT_TRUE(Matches(u"antes"_s, Hash()));

    ::close(held);
    ::unlink(lockFile.constData());
    const apptest::TRunResult after = Passwd({folder.ConfigFile()}, "depois\n");
    EXPECT_EQ(after.exitCode, 0) << after.err.toStdString();
}

// Where the tool cannot tell whether Quillon runs, it changes nothing.
TEST_F(QuillonPasswd, RefusesWhenTheLockCannotBeOpened)
{
    ASSERT_EQ(Passwd({folder.ConfigFile()}, "antes\n").exitCode, 0);
    const QString before = Hash();
    // The first run left the lock file: a folder in its place cannot be opened.
    const QString lockFile = folder.FilePath(TSingleInstance::ConfigNameFor(folder.ConfigFile()));
    ASSERT_TRUE(QFile::remove(lockFile));
    // Taking away permissions would not do, since root opens such a file all the same.
    ASSERT_TRUE(QDir().mkdir(lockFile));

    const apptest::TRunResult run = Passwd({folder.ConfigFile()}, "durante\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(u"Não foi possível verificar se o Quillon"_s)) << run.err.toStdString();
    // A lock that cannot be checked has its own message: telling the user to stop Quillon would be
    // wrong when it may not be running.
    EXPECT_FALSE(run.err.contains(u"Finalize o Quillon"_s)) << run.err.toStdString();
    EXPECT_EQ(Hash(), before);
}

}  // namespace
