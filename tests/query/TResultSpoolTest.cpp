#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "ResultsTestSupport.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "query/TResultFile.h"
#include "query/TResultSpool.h"
#include "util/TPosixFile.h"

// The spool of result messages that the results folder could not take: kept
// with their bytes, delivered oldest first and once, also by several threads
// at once, and taken back from a delivery that died half way.

namespace {

using namespace Qt::Literals::StringLiterals;
using resultstest::ReadFile;

class TResultSpoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        config = std::make_unique<TConfigJson>(folder.filePath(u"quillon.json"_s));
        spool = TResultSpool::FolderOf(*config);
        owner = TResultSpool::OwnerOf(*config);
        SetResults(folder.filePath(u"results"_s));
    }

    void SetResults(const QString& pSetting)
    {
        // Works on a copy of the snapshot and publishes it whole, so all other settings keep their
        // values.
        TConfigValues values = *config->Snapshot();
        values.analyzer.directoryToResults = pSetting;
        config->Publish(values);
    }

    // Makes the results folder a file, so nothing can be written under it.
    void BreakResults()
    {
        // Writing under a regular file fails for root too, which removing permissions would not
        // ensure.
        QFile file(folder.filePath(u"afile"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        SetResults(folder.filePath(u"afile/results"_s));
    }

    QString Keep(const QByteArray& pContent)
    {
        QString path;
        QString error;
        EXPECT_TRUE(TResultSpool::Keep(spool, owner, pContent, path, error)) << error.toStdString();
        return path;
    }

    QStringList Results() const { return QDir(folder.filePath(u"results"_s)).entryList(QDir::Files, QDir::Name); }
    // What waits, claims included; not the claimant files of the delivering processes.
    QStringList Spooled() const
    {
        QStringList names = QDir(spool).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        names.removeIf([](const QString& pName) { return pName.startsWith(u".claimant-"_s); });
        return names;
    }
    QStringList Claimants() const
    {
        return QDir(spool).entryList({u".claimant-*"_s}, QDir::Files | QDir::Hidden, QDir::Name);
    }

    // Four lines with the sample in field 5 of the P line, where the identifier is looked for
    // first. The log lines below count these four.
    static QByteArray Message(const QByteArray& pSample)
    {
        return "H|\\^&\r\nP|1|||" + pSample + "\r\nR|1|^^^GLU|98|mg/dL\r\nL|1|N\r\n";
    }

    resultstest::TFixedClockScope clock;
    QTemporaryDir folder;
    std::unique_ptr<TConfigJson> config;
    QString spool;
    QString owner;
    linktest::TLogRecorder log;
};

TEST_F(TResultSpoolTest, TheSpoolLivesBesideTheConfigurationFile)
{
    EXPECT_EQ(spool, folder.path() + u"/resultados-pendentes/"_s);
    TConfigJson withoutFile;
    EXPECT_TRUE(TResultSpool::FolderOf(withoutFile).isEmpty());
    QString path;
    QString error;
    EXPECT_EQ(owner, u"quillon"_s);
    EXPECT_FALSE(TResultSpool::Keep(QString(), owner, "H|1\r\n", path, error));
    EXPECT_FALSE(TResultSpool::HasPending(QString(), owner));
}

TEST_F(TResultSpoolTest, DeliversOldestFirstWithTheUsualNamesAndBytes)
{
    EXPECT_FALSE(TResultSpool::HasPending(spool, owner));
    const QByteArray accented = "H|\\^&\r\nP|1|||SMP02||JOS\xC9\r\nL|1|N\r\n";
    Keep(Message("SMP01"));
    Keep(accented);
    Keep("H|\\^&\r\nP|1\r\nL|1|N\r\n");  // no identifier: named by the time
    Keep(Message("SMP01"));              // the same sample again: a suffix
    EXPECT_TRUE(TResultSpool::HasPending(spool, owner));

    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 4);
    const QString results = folder.filePath(u"results/"_s);
    EXPECT_EQ(log.Lines(),
              (QStringList{u"*** Resultado SALVO: %1SMP01.astm (4 linhas)"_s.arg(results),
                           u"---"_s,
                           u"*** Resultado SALVO: %1SMP02.astm (3 linhas)"_s.arg(results),
                           u"---"_s,
                           u"*** Resultado SALVO: %1%2.astm (3 linhas)"_s.arg(results, resultstest::kStamp),
                           u"---"_s,
                           u"*** Resultado SALVO: %1SMP01-01.astm (4 linhas)"_s.arg(results),
                           u"---"_s}));
    EXPECT_EQ(ReadFile(results + u"SMP01.astm"_s), Message("SMP01"));
    EXPECT_EQ(ReadFile(results + u"SMP02.astm"_s), accented);
    EXPECT_TRUE(Spooled().isEmpty()) << Spooled().join(u' ').toStdString();
    EXPECT_FALSE(TResultSpool::HasPending(spool, owner));
}

TEST_F(TResultSpoolTest, AFolderStillAwayKeepsEveryFileWaitingInOrder)
{
    Keep(Message("SMP01"));
    Keep(Message("SMP02"));
    const QStringList before = Spooled();
    BreakResults();
    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 0);
    EXPECT_EQ(Spooled(), before);
    EXPECT_TRUE(log.Lines().isEmpty());

    SetResults(folder.filePath(u"results"_s));
    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 2);
    EXPECT_EQ(Results(), (QStringList{u"SMP01.astm"_s, u"SMP02.astm"_s}));
    EXPECT_EQ(log.Lines().value(0),
              u"*** Resultado SALVO: %1SMP01.astm (4 linhas)"_s.arg(folder.filePath(u"results/"_s)));
}

// A save looks at the spool folder before writing; a folder found empty is not
// listed again while it stays as it was, but a file another process spools,
// or a claim it makes, is seen at the next look.
TEST_F(TResultSpoolTest, AnEmptyFolderStillShowsWhatAnotherProcessSpools)
{
    const QString waiting = owner + u"~20240315-140700000-000001-0badcafe.astm"_s;
    const struct
    {
        const char* name;
        std::function<void(const QByteArray&)> change;
    } rows[] = {
        {"spooled file",
         [&](const QByteArray& pFolder) {
             const int fd = open((pFolder + QFile::encodeName(waiting)).constData(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             ASSERT_GE(fd, 0);
             const QByteArray content = Message("SMP01");
             ASSERT_EQ(write(fd, content.constData(), size_t(content.size())), content.size());
             close(fd);
         }},
        {"claim of a running delivery",
         [&](const QByteArray& pFolder) {
             const int fd = open((pFolder + "." + QFile::encodeName(waiting) + ".claim-L1-abc-0").constData(),
                                 O_WRONLY | O_CREAT | O_EXCL,
                                 0666);
             ASSERT_GE(fd, 0);
             close(fd);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(spool).removeRecursively();
        const QByteArray folderName = QFile::encodeName(spool);
        ASSERT_EQ(mkdir(folderName.constData(), 0777), 0);
        const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, folderName.constData(), anHourAgo, 0), 0);
        EXPECT_FALSE(TResultSpool::HasPending(spool, owner));
        EXPECT_FALSE(TResultSpool::HasPending(spool, owner));

        row.change(folderName);
        EXPECT_TRUE(TResultSpool::HasPending(spool, owner));
        EXPECT_TRUE(TResultSpool::HasPending(spool, owner));
    }
    QDir(spool).removeRecursively();
    EXPECT_FALSE(TResultSpool::HasPending(spool, owner));
}

// A delivering process holds a lock on a claimant file of its own in the
// spool folder as long as it runs, and names that file in its claims: a claim
// whose claimant file is missing or held by no process waits again, and the
// claimant file goes.
TEST_F(TResultSpoolTest, ClaimsAreTakenBackOnceTheirClaimantIsGone)
{
    const struct
    {
        const char* name;
        QString claimant;      // after ".claim-"
        QString claimantFile;  // made for the row when not empty
        bool held;             // the claimant file locked by someone
        bool takenBack;
    } rows[] = {
        {"claimant file missing", u"L99999-dead-abc"_s, {}, false, true},
        {"claimant file held by nobody", u"L4242-cafe-abc"_s, u".claimant-4242-cafe"_s, false, true},
        {"claimant file held", u"L4343-beef-abc"_s, u".claimant-4343-beef"_s, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString waiting = Keep(Message("SMP01")).mid(spool.size());
        const QString claim = u'.' + waiting + u".claim-"_s + row.claimant;
        ASSERT_TRUE(QFile::rename(spool + waiting, spool + claim));
        int held = -1;
        if (!row.claimantFile.isEmpty()) {
            held = open(QFile::encodeName(spool + row.claimantFile).constData(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(held, 0);
            if (row.held) {
                ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
            } else {
                close(held);
                held = -1;
            }
        }
        EXPECT_TRUE(TResultSpool::HasPending(spool, owner));
        EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), row.takenBack ? 1 : 0);
        EXPECT_EQ(Spooled(), row.takenBack ? QStringList() : QStringList{claim});
        if (!row.claimantFile.isEmpty()) {
            EXPECT_EQ(Claimants().contains(row.claimantFile), row.held);
        }
        if (held >= 0) {
            close(held);
        }
        QFile::remove(spool + claim);
        QDir(folder.filePath(u"results"_s)).removeRecursively();
    }
    // This process's own claimant file, made at its first delivery, stays; the
    // one held until now goes at the next delivery.
    EXPECT_EQ(Claimants().size(), 2) << Claimants().join(u' ').toStdString();
}

// Copies of the program under other names keep their own configurations and
// results folders beside the same spool folder: each delivers only what it
// spooled.
TEST_F(TResultSpoolTest, EachCopyOfTheProgramDeliversOnlyWhatItSpooled)
{
    // An owner's name may begin with a digit, as the time after the owner mark does.
    TConfigJson other(folder.filePath(u"2outro.json"_s));
    ASSERT_EQ(TResultSpool::FolderOf(other), spool);
    const QString otherOwner = TResultSpool::OwnerOf(other);
    EXPECT_EQ(otherOwner, u"2outro"_s);
    TConfigValues values = *other.Snapshot();
    values.analyzer.directoryToResults = folder.filePath(u"outros"_s);
    other.Publish(values);

    QString path;
    QString error;
    ASSERT_TRUE(TResultSpool::Keep(spool, otherOwner, Message("SMP02"), path, error));
    // An owner whose name is this one's, the owner mark and a digit.
    ASSERT_TRUE(TResultSpool::Keep(spool, owner + u"~2"_s, Message("SMP03"), path, error));
    EXPECT_FALSE(TResultSpool::HasPending(spool, owner));
    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 0);
    Keep(Message("SMP01"));

    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 1);
    EXPECT_EQ(Results(), QStringList{u"SMP01.astm"_s});
    EXPECT_FALSE(TResultSpool::HasPending(spool, owner));
    EXPECT_TRUE(TResultSpool::HasPending(spool, otherOwner));
    EXPECT_EQ(TResultSpool::Deliver(spool, other, log.Function()), 1);
    EXPECT_EQ(QDir(folder.filePath(u"outros"_s)).entryList(QDir::Files), QStringList{u"SMP02.astm"_s});
    EXPECT_EQ(Spooled().size(), 1) << Spooled().join(u' ').toStdString();
    EXPECT_TRUE(TResultSpool::HasPending(spool, owner + u"~2"_s));
}

// What an owner has in the spool, waiting or claimed by a delivery: not the
// files of other owners, nor the claimant files or anything not spooled.
TEST_F(TResultSpoolTest, FilesOfListsAnOwnersWaitingAndClaimedFiles)
{
    const QString waiting = Keep(Message("SMP01"));
    const QString claimedName = QFileInfo(Keep(Message("SMP02"))).fileName();
    const QString claimed = spool + u'.' + claimedName + u".claim-L1-abc-0"_s;
    ASSERT_TRUE(QFile::rename(spool + claimedName, claimed));
    QString path;
    QString error;
    ASSERT_TRUE(TResultSpool::Keep(spool, owner + u"~2"_s, Message("SMP03"), path, error));
    ASSERT_TRUE(TResultSpool::Keep(spool, u"outro"_s, Message("SMP04"), path, error));
    for (const QString& name : {u".claimant-1-abc"_s, u"notes.txt"_s, u"quillon.astm"_s}) {
        QFile file(spool + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(TResultSpool::FilesOf(spool, owner), (QStringList{waiting, claimed}));
    EXPECT_EQ(TResultSpool::FilesOf(folder.filePath(u"missing/"_s), owner), QStringList());
}

int RefuseOneName(const char* pFrom, const char* pTo)
{
    if (std::strstr(pTo, "REFUSED") != nullptr) {
        errno = EACCES;
        return -1;
    }
    return ::link(pFrom, pTo);
}

// A results folder that takes files but refuses one (a name a share does not
// allow, say): that file is reported once and waits, the others go out.
TEST_F(TResultSpoolTest, AFileTheFolderRefusesDoesNotHoldUpTheOthers)
{
    Keep(Message("REFUSED"));
    Keep(Message("SMP01"));
    const QString refused = Spooled().value(0);
    TResultFile::SetLinkFunction(&RefuseOneName);
    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 1);
    Keep(Message("SMP02"));
    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 1);
    TResultFile::SetLinkFunction(nullptr);

    const QString results = folder.filePath(u"results/"_s);
    EXPECT_EQ(log.Lines(),
              (QStringList{u"[ERRO] Resultado pendente %1 não pôde ser entregue em %2REFUSED.astm: %3"_s.arg(
                               spool + refused, results, QString::fromLocal8Bit(std::strerror(EACCES))),
                           u"*** Resultado SALVO: %1SMP01.astm (4 linhas)"_s.arg(results),
                           u"---"_s,
                           u"*** Resultado SALVO: %1SMP02.astm (4 linhas)"_s.arg(results),
                           u"---"_s}));
    EXPECT_EQ(Spooled(), QStringList{refused});
    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 1);
    EXPECT_EQ(Results(), (QStringList{u"REFUSED.astm"_s, u"SMP01.astm"_s, u"SMP02.astm"_s}));
}

TEST_F(TResultSpoolTest, ThreadsDeliveringAtOnceDeliverEachFileOnce)
{
    constexpr int kFiles = 200;
    QList<QByteArray> kept;
    for (int i = 0; i < kFiles; ++i) {
        // The number is padded to four digits, so 7 gives S0007. At five characters the identifier
        // is long enough to be the file name without a time stamp.
        kept.append(Message("S" + QByteArray::number(i).rightJustified(4, '0')));
        Keep(kept.last());
    }
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each call returns its own count. A file delivered twice would push the sum above 200,
        // and one lost between threads would leave it below.
        threads.emplace_back([&] { delivered += TResultSpool::Deliver(spool, *config, [](const QString&) {}); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(delivered.load(), kFiles);
    EXPECT_TRUE(Spooled().isEmpty());
    const QStringList files = Results();
    ASSERT_EQ(files.size(), kFiles);
    for (int i = 0; i < kFiles; ++i) {
        const QString name = u"S%1.astm"_s.arg(i, 4, 10, QLatin1Char('0'));
        EXPECT_EQ(ReadFile(folder.filePath(u"results/"_s + name)), kept.at(i)) << name.toStdString();
    }
}

// Copies of the program on other ports share the spool: processes delivering
// at once deliver each file once, and none is lost.
TEST_F(TResultSpoolTest, ProcessesDeliveringAtOnceDeliverEachFileOnce)
{
    constexpr int kFiles = 120;
    constexpr int kProcesses = 4;
    QList<QByteArray> kept;
    for (int i = 0; i < kFiles; ++i) {
        kept.append(Message("P" + QByteArray::number(i).rightJustified(4, '0')));
        Keep(kept.last());
    }
    // Each child delivers as soon as the pipe closes, so the deliveries overlap;
    // its exit code is the number it delivered.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            close(start[1]);
            char go = 0;
            [[maybe_unused]] const ssize_t n = read(start[0], &go, 1);
            _exit(TResultSpool::Deliver(spool, *config, [](const QString&) {}));
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    close(start[0]);
    close(start[1]);
    int delivered = 0;
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        delivered += WEXITSTATUS(status);
    }
    EXPECT_EQ(delivered, kFiles);
    EXPECT_TRUE(Spooled().isEmpty()) << Spooled().join(u' ').toStdString();
    const QStringList files = Results();
    ASSERT_EQ(files.size(), kFiles);
    for (int i = 0; i < kFiles; ++i) {
        const QString name = u"P%1.astm"_s.arg(i, 4, 10, QLatin1Char('0'));
        EXPECT_EQ(ReadFile(folder.filePath(u"results/"_s + name)), kept.at(i)) << name.toStdString();
    }
}

// TClient's side: a message the results folder does not take waits in the
// spool, the analyzer's connection goes on, and the next message queues behind
// it, however the folder is by then: the delivery brings both out in order,
// and no analyzer waits for it.
TEST_F(TResultSpoolTest, ProcessResultsSpoolsAndTheNextMessageQueuesBehind)
{
    std::mutex dbLock;
    TClient client(*config, nullptr, dbLock, log.Function());
    BreakResults();
    const QStringList first = {u"H|\\^&"_s, u"P|1|||SMP01||JOSÉ"_s, u"L|1|N"_s};
    client.mainBuffer = first;
    client.ProcessResults();
    EXPECT_TRUE(client.mainBuffer.isEmpty());
    const QStringList waiting = QDir(spool).entryList(QDir::Files);
    ASSERT_EQ(waiting.size(), 1);
    EXPECT_EQ(ReadFile(spool + waiting.first()), QByteArray("H|\\^&\r\nP|1|||SMP01||JOS\xC9\r\nL|1|N\r\n"));
    EXPECT_EQ(log.Take(),
              QStringList{u"[AVISO] Resultado guardado em %1%2: a pasta de resultados não pôde ser gravada "
                          u"(%3afile/results/SMP01.astm: Not a directory)"_s.arg(
                              spool, waiting.first(), folder.path() + u'/')});

    SetResults(folder.filePath(u"results"_s));
    client.mainBuffer = {u"H|\\^&"_s, u"P|1|||SMP02"_s, u"L|1|N"_s};
    client.ProcessResults();
    EXPECT_TRUE(client.mainBuffer.isEmpty());
    const QStringList queued = Spooled();
    ASSERT_EQ(queued.size(), 2);
    EXPECT_EQ(log.Take(),
              QStringList{u"[AVISO] Resultado guardado em %1%2: aguarda a entrega dos resultados anteriores à pasta "
                          u"de resultados"_s.arg(spool, queued.last())});
    EXPECT_EQ(Results(), QStringList());

    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 2);
    const QString results = folder.filePath(u"results/"_s);
    EXPECT_EQ(log.Take(),
              (QStringList{u"*** Resultado SALVO: %1SMP01.astm (3 linhas)"_s.arg(results),
                           u"---"_s,
                           u"*** Resultado SALVO: %1SMP02.astm (3 linhas)"_s.arg(results),
                           u"---"_s}));
    EXPECT_EQ(Results(), (QStringList{u"SMP01.astm"_s, u"SMP02.astm"_s}));
    EXPECT_TRUE(Spooled().isEmpty());
}

// Which folders fail their flush with EIO, for the seam below: the results
// folder, the spool folder, and the folder of the configuration file that the
// spool folder is made in.
bool gResultsFlushFails = false;
bool gSpoolFlushFails = false;
QByteArray gFailingAbove;

int FlushFailingWhereSet(const QByteArray& pFolder)
{
    if ((gResultsFlushFails && pFolder.endsWith("/results/"))
        || (gSpoolFlushFails && pFolder.endsWith("/resultados-pendentes/")) || pFolder == gFailingAbove) {
        return EIO;
    }
    return SyncFolder(pFolder);
}

struct TFolderFlushScope
{
    TFolderFlushScope() { TResultFile::SetFolderSyncFunction(&FlushFailingWhereSet); }
    ~TFolderFlushScope()
    {
        TResultFile::SetFolderSyncFunction(nullptr);
        gResultsFlushFails = false;
        gSpoolFlushFails = false;
        gFailingAbove.clear();
    }
    TFolderFlushScope(const TFolderFlushScope&) = delete;
    TFolderFlushScope& operator=(const TFolderFlushScope&) = delete;
};

// A result whose folder could not be flushed is not taken as saved: it goes to
// the spool, and a spooled file whose folder could not be flushed is not taken
// as kept.
TEST_F(TResultSpoolTest, AFolderFlushThatFailsIsNoSave)
{
    TFolderFlushScope flush;
    gResultsFlushFails = true;
    std::mutex dbLock;
    TClient client(*config, nullptr, dbLock, log.Function());
    client.mainBuffer = {u"H|\\^&"_s, u"P|1|||SMP01"_s, u"L|1|N"_s};
    client.ProcessResults();
    EXPECT_TRUE(client.mainBuffer.isEmpty());
    const QStringList waiting = Spooled();
    ASSERT_EQ(waiting.size(), 1);
    EXPECT_EQ(ReadFile(spool + waiting.first()), QByteArray("H|\\^&\r\nP|1|||SMP01\r\nL|1|N\r\n"));
    EXPECT_EQ(
        log.Take(),
        QStringList{u"[AVISO] Resultado guardado em %1%2: a pasta de resultados não pôde ser gravada "
                    u"(%3results/SMP01.astm: Input/output error)"_s.arg(spool, waiting.first(), folder.path() + u'/')});
    EXPECT_TRUE(Results().isEmpty());

    gSpoolFlushFails = true;
    QString path;
    QString error;
    EXPECT_FALSE(TResultSpool::Keep(spool, owner, Message("SMP02"), path, error));
    EXPECT_EQ(error, u"Input/output error"_s);
    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(Spooled(), waiting);

    gResultsFlushFails = false;
    gSpoolFlushFails = false;
    EXPECT_EQ(TResultSpool::Deliver(spool, *config, log.Function()), 1);
    EXPECT_EQ(Results(), QStringList{u"SMP01.astm"_s});
    EXPECT_TRUE(Spooled().isEmpty());
}

// A spool folder whose name could not be flushed where it was made is no place
// to keep a message: it goes again, and the next message makes it again.
TEST_F(TResultSpoolTest, ASpoolFolderMadeButNotFlushedKeepsNothing)
{
    TFolderFlushScope flush;
    gFailingAbove = QFile::encodeName(folder.path());
    QString path;
    QString error;
    EXPECT_FALSE(TResultSpool::Keep(spool, owner, Message("SMP01"), path, error));
    EXPECT_EQ(error, u"Input/output error"_s);
    EXPECT_FALSE(QFileInfo::exists(spool));

    gFailingAbove.clear();
    Keep(Message("SMP01"));
    EXPECT_EQ(Spooled().size(), 1);
}

// Only when the spool cannot be written either does the message stay in the
// buffer, with both reasons in the log.
TEST_F(TResultSpoolTest, ASpoolThatCannotBeWrittenLeavesTheMessageWithBothErrors)
{
    {
        QFile file(folder.filePath(u"resultados-pendentes"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    std::mutex dbLock;
    TClient client(*config, nullptr, dbLock, log.Function());
    BreakResults();
    const QStringList message = {u"H|\\^&"_s, u"P|1|||SMP01"_s, u"L|1|N"_s};
    client.mainBuffer = message;
    try {
        client.ProcessResults();
        ADD_FAILURE() << "no error";
    } catch (const EResultFileError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  u"TClient.ProcessResults() -> Erro: falha ao gravar o arquivo %1/afile/results/SMP01.astm: Not a "
                  u"directory"_s.arg(folder.path()));
    }
    EXPECT_EQ(client.mainBuffer, message);
    EXPECT_EQ(log.Lines(), QStringList{u"[ERRO] Resultado não pôde ser guardado em %1: Not a directory"_s.arg(spool)});
}

}  // namespace
