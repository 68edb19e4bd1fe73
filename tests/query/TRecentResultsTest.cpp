#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "ResultsTestSupport.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "query/TRecentResults.h"
#include "query/TResultFile.h"
#include "query/TResultSpool.h"
#include "util/TWallClock.h"

// A result message an analyzer sends again, identical, within ten minutes of
// the first: acknowledged and not stored a second time, also after a restart;
// everything else stored as always. Real files; the wall clock moved by the
// test.

namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using resultstest::ReadFile;

const QByteArray kMessage = "H|\\^&\r\nP|1|||SMP01\r\nO|1|SMP01||^^^GLU\r\nR|1|^^^GLU|98|mg/dL\r\nL|1|N\r\n";

// The lines of a message as the main buffer holds them.
QStringList LinesOf(const QByteArray& pFile)
{
    QStringList lines = QString::fromLatin1(pFile).split(u"\r\n"_s);
    lines.removeLast();
    return lines;
}

QString Repeated(const QString& pPath)
{
    return u"*** Mensagem repetida pelo equipamento, já salva em %1: confirmada sem gravar de novo."_s.arg(pPath);
}

QString Saved(const QString& pPath, int pLines)
{
    return u"*** Resultado SALVO: %1 (%2 linhas)"_s.arg(pPath).arg(pLines);
}

const QString kWaiting = u"*** Mensagem repetida pelo equipamento enquanto a anterior ainda é gravada: aguardando."_s;

// A configuration file in a folder of its own, its results in "results" there
// and its spool beside it.
struct TSite
{
    TSite()
        : config(dir.filePath(u"quillon.json"_s))
    {
        TConfigValues values;
        values.analyzer.directoryToResults = dir.filePath(u"results"_s);
        config.Publish(values);
    }
    QString Results() const { return dir.filePath(u"results/"_s); }
    QString Spool() const { return TResultSpool::FolderOf(config); }
    QStringList Files() const { return QDir(Results()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    QStringList Spooled() const { return QDir(Spool()).entryList({u"*.astm"_s}, QDir::Files, QDir::Name); }

    QTemporaryDir dir;
    TConfigJson config;
};

void WriteFile(const QString& pPath, const QByteArray& pContent, const QDateTime& pModified)
{
    QDir().mkpath(QFileInfo(pPath).absolutePath());
    QFile file(pPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << pPath.toStdString();
    ASSERT_EQ(file.write(pContent), pContent.size());
    // Written out first, or the write would set the time again.
    ASSERT_TRUE(file.flush());
    ASSERT_TRUE(file.setFileTime(pModified, QFileDevice::FileModificationTime)) << pPath.toStdString();
}

class TRecentResultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TRecentResults::Forget();
        TWallClock::SetTestClock([this] { return QDateTime::fromMSecsSinceEpoch(nowMs.load()); });
    }
    void TearDown() override
    {
        TWallClock::SetTestClock({});
        TRecentResults::Forget();
    }

    QDateTime Now() const { return QDateTime::fromMSecsSinceEpoch(nowMs.load()); }
    void Advance(std::chrono::milliseconds pBy) { nowMs += pBy.count(); }

    // ProcessResults for pFile's lines on a client of its own, as on a new
    // connection; the lines it logged.
    QStringList Receive(TConfigJson& pConfig, const QByteArray& pFile)
    {
        linktest::TLogRecorder log;
        TClient client(pConfig, nullptr, dbLock, log.Function());
        client.mainBuffer = LinesOf(pFile);
        client.ProcessResults();
        EXPECT_TRUE(client.mainBuffer.isEmpty());
        return log.Lines();
    }

    std::atomic<qint64> nowMs{resultstest::FixedClock().toMSecsSinceEpoch()};
    std::mutex dbLock;
};

TEST_F(TRecentResultsTest, ARepeatWithinTenMinutesIsNotStoredAgain)
{
    struct TCase
    {
        const char* name;
        std::chrono::milliseconds after;
        bool stored;  // the repeat has a file of its own
    };
    const TCase cases[] = {
        {.name = "at once", .after = 0ms, .stored = false},
        {.name = "just inside the window", .after = 10min - 1s, .stored = false},
        {.name = "at its end", .after = 10min, .stored = false},
        {.name = "just outside the window", .after = 10min + 1s, .stored = true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSite site;
        EXPECT_EQ(Receive(site.config, kMessage), (QStringList{Saved(site.Results() + u"SMP01.astm"_s, 5), u"---"_s}));
        Advance(c.after);
        const QStringList lines = Receive(site.config, kMessage);
        if (c.stored) {
            EXPECT_EQ(lines, (QStringList{Saved(site.Results() + u"SMP01-01.astm"_s, 5), u"---"_s}));
            EXPECT_EQ(site.Files(), (QStringList{u"SMP01-01.astm"_s, u"SMP01.astm"_s}));
            EXPECT_EQ(ReadFile(site.Results() + u"SMP01-01.astm"_s), kMessage);
        } else {
            EXPECT_EQ(lines, QStringList{Repeated(site.Results() + u"SMP01.astm"_s)});
            EXPECT_EQ(site.Files(), QStringList{u"SMP01.astm"_s});
        }
        EXPECT_EQ(ReadFile(site.Results() + u"SMP01.astm"_s), kMessage);
    }
}

// The window counts from the latest storing: a message sent again after it
// closed is stored, and its repeats are known under the new file.
TEST_F(TRecentResultsTest, TheWindowCountsFromTheLatestStoring)
{
    TSite site;
    Receive(site.config, kMessage);
    Advance(10min + 1s);
    Receive(site.config, kMessage);
    Advance(10min - 1s);
    EXPECT_EQ(Receive(site.config, kMessage), QStringList{Repeated(site.Results() + u"SMP01-01.astm"_s)});
    EXPECT_EQ(site.Files(), (QStringList{u"SMP01-01.astm"_s, u"SMP01.astm"_s}));
}

// Line for line, byte for byte: any other message has a file of its own.
TEST_F(TRecentResultsTest, AMessageOneCharacterApartIsStored)
{
    struct TCase
    {
        const char* name;
        QByteArray file;
    };
    const TCase cases[] = {
        {.name = "a value", .file = "H|\\^&\r\nP|1|||SMP01\r\nO|1|SMP01||^^^GLU\r\nR|1|^^^GLU|99|mg/dL\r\nL|1|N\r\n"},
        {.name = "a character more",
         .file = "H|\\^&\r\nP|1|||SMP01\r\nO|1|SMP01||^^^GLU\r\nR|1|^^^GLU|98|mg/dL|\r\nL|1|N\r\n"},
        {.name = "a character less",
         .file = "H|\\^&\r\nP|1|||SMP01\r\nO|1|SMP01||^^^GLU\r\nR|1|^^^GLU|98|mg/d\r\nL|1|N\r\n"},
        {.name = "a letter's case",
         .file = "H|\\^&\r\nP|1|||SMP01\r\nO|1|SMP01||^^^GLU\r\nR|1|^^^GLU|98|mg/dl\r\nL|1|N\r\n"},
        {.name = "a blank at a line's end",
         .file = "H|\\^&\r\nP|1|||SMP01\r\nO|1|SMP01||^^^GLU \r\nR|1|^^^GLU|98|mg/dL\r\nL|1|N\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSite site;
        Receive(site.config, kMessage);
        Advance(1s);
        EXPECT_EQ(Receive(site.config, c.file), (QStringList{Saved(site.Results() + u"SMP01-01.astm"_s, 5), u"---"_s}));
        EXPECT_EQ(ReadFile(site.Results() + u"SMP01-01.astm"_s), c.file);
        EXPECT_EQ(site.Files(), (QStringList{u"SMP01-01.astm"_s, u"SMP01.astm"_s}));
    }
}

// The same records sent again in frames numbered otherwise (the message was
// the second of its transmission, its repeat the first of a new one) are a
// repeat; a digit of a record's own text is not a frame's number.
TEST_F(TRecentResultsTest, FrameNumbersDoNotTellARepeatApart)
{
    const QByteArray first = "6H|\\^&\r\n7P|1|||SMP01\r\n0O|1|SMP01||^^^GLU\r\n1L|1|N\r\n";
    struct TCase
    {
        const char* name;
        QByteArray file;
        bool repeat;
    };
    const TCase cases[] = {
        {"numbered from 1", "1H|\\^&\r\n2P|1|||SMP01\r\n3O|1|SMP01||^^^GLU\r\n4L|1|N\r\n", true},
        {"not numbered", "H|\\^&\r\nP|1|||SMP01\r\nO|1|SMP01||^^^GLU\r\nL|1|N\r\n", true},
        {"a digit of the text", "6H|\\^&\r\n7P|2|||SMP01\r\n0O|1|SMP01||^^^GLU\r\n1L|1|N\r\n", false},
        {"an 8 is no frame number", "8H|\\^&\r\n7P|1|||SMP01\r\n0O|1|SMP01||^^^GLU\r\n1L|1|N\r\n", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSite site;
        Receive(site.config, first);
        Advance(1s);
        const QStringList lines = Receive(site.config, c.file);
        EXPECT_EQ(lines.filter(u"Mensagem repetida"_s).size(), c.repeat ? 1 : 0) << lines.join(u'\n').toStdString();
        EXPECT_EQ(site.Files().size(), c.repeat ? 1 : 2);
    }
}

// A store that fails takes back what a first look at the folder saw of its
// file while it was being written: the repeat is stored, not taken for one.
TEST_F(TRecentResultsTest, AFailedStoreLeavesNothingKnown)
{
    TSite site;
    const QString directory = site.Results();
    TRecentResults::Forget();
    {
        TRecentResults::TStoring storing = TRecentResults::Begin(site.config, kMessage, {});
        ASSERT_TRUE(storing.EarlierPath().isEmpty());
        // The file of this store is seen (linked, its folder flush still to
        // fail) before the store fails and takes it back.
        TRecentResults::Remember(directory, kMessage, directory + u"SMP01.astm"_s);
    }
    TRecentResults::TStoring again = TRecentResults::Begin(site.config, kMessage, {});
    EXPECT_TRUE(again.EarlierPath().isEmpty());
}

// The laboratory's importer takes result files away within seconds: the
// result was stored all the same.
TEST_F(TRecentResultsTest, ARepeatOfAFileTakenAwayIsNotStoredAgain)
{
    TSite site;
    Receive(site.config, kMessage);
    ASSERT_TRUE(QFile::remove(site.Results() + u"SMP01.astm"_s));
    Advance(5s);
    EXPECT_EQ(Receive(site.config, kMessage), QStringList{Repeated(site.Results() + u"SMP01.astm"_s)});
    EXPECT_EQ(site.Files(), QStringList());
}

TEST_F(TRecentResultsTest, TwoResultsFoldersDoNotDedupeEachOther)
{
    TSite first;
    TSite second;
    EXPECT_EQ(Receive(first.config, kMessage), (QStringList{Saved(first.Results() + u"SMP01.astm"_s, 5), u"---"_s}));
    EXPECT_EQ(Receive(second.config, kMessage), (QStringList{Saved(second.Results() + u"SMP01.astm"_s, 5), u"---"_s}));
    EXPECT_EQ(first.Files(), QStringList{u"SMP01.astm"_s});
    EXPECT_EQ(second.Files(), QStringList{u"SMP01.astm"_s});
}

// The same folder however its setting writes it.
TEST_F(TRecentResultsTest, OneFolderUnderTwoSettings)
{
    TSite site;
    Receive(site.config, kMessage);
    TConfigValues values = *site.config.Snapshot();
    values.analyzer.directoryToResults = site.dir.filePath(u"results/../results/"_s);
    site.config.Publish(values);
    EXPECT_EQ(Receive(site.config, kMessage), QStringList{Repeated(site.Results() + u"SMP01.astm"_s)});
    EXPECT_EQ(site.Files(), QStringList{u"SMP01.astm"_s});
}

// A message kept in the spool while the results folder was away is known
// under its spooled file, then under the result file it is delivered to.
TEST_F(TRecentResultsTest, ASpooledMessageIsKnownBeforeAndAfterItsDelivery)
{
    TSite site;
    {
        QFile away(site.dir.filePath(u"results"_s));  // a file where the folder should be
        ASSERT_TRUE(away.open(QIODevice::WriteOnly));
    }
    const QStringList kept = Receive(site.config, kMessage);
    ASSERT_EQ(site.Spooled().size(), 1);
    const QString spooled = site.Spool() + site.Spooled().first();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(kept.first().startsWith(u"[AVISO] Resultado guardado em %1: "_s.arg(spooled)))
        << kept.first().toStdString();

    Advance(1min);
    EXPECT_EQ(Receive(site.config, kMessage), QStringList{Repeated(spooled)});
    EXPECT_EQ(site.Spooled().size(), 1);

    ASSERT_TRUE(QFile::remove(site.dir.filePath(u"results"_s)));
    linktest::TLogRecorder log;
    ASSERT_EQ(TResultSpool::Deliver(site.Spool(), site.config, log.Function()), 1);
    EXPECT_EQ(site.Files(), QStringList{u"SMP01.astm"_s});
    EXPECT_EQ(site.Spooled(), QStringList());

    Advance(9min);
    EXPECT_EQ(Receive(site.config, kMessage), QStringList{Repeated(site.Results() + u"SMP01.astm"_s)});
    EXPECT_EQ(site.Files(), QStringList{u"SMP01.astm"_s});
    EXPECT_EQ(ReadFile(site.Results() + u"SMP01.astm"_s), kMessage);
}

// A message delivered from the spool counts from its delivery.
TEST_F(TRecentResultsTest, ADeliveredMessageCountsFromItsDelivery)
{
    struct TCase
    {
        const char* name;
        std::chrono::milliseconds after;  // the delivery
        bool repeat;
    };
    const TCase cases[] = {
        {.name = "just inside the window", .after = 10min - 1s, .repeat = true},
        {.name = "just outside the window", .after = 10min + 1s, .repeat = false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSite site;
        QString path;
        QString error;
        ASSERT_TRUE(TResultSpool::Keep(site.Spool(), TResultSpool::OwnerOf(site.config), kMessage, path, error))
            << error.toStdString();
        Advance(5min);
        linktest::TLogRecorder log;
        ASSERT_EQ(TResultSpool::Deliver(site.Spool(), site.config, log.Function()), 1);
        Advance(c.after);
        const QStringList expected = c.repeat ? QStringList{Repeated(site.Results() + u"SMP01.astm"_s)}
                                              : QStringList{Saved(site.Results() + u"SMP01-01.astm"_s, 5), u"---"_s};
        EXPECT_EQ(Receive(site.config, kMessage), expected);
    }
}

// A new process knows what the last one stored from the files' times: the
// result files and this configuration's spooled files modified within the
// window, each read whole when it is not too large to read at the start.
TEST_F(TRecentResultsTest, AfterARestartTheRecentFilesCount)
{
    // A message of pBytes bytes, comment record included.
    auto sized = [](qsizetype pBytes) {
        const QByteArray head = "H|\\^&\r\nP|1|||SMP01\r\nC|1|I|";
        const QByteArray tail = "\r\nL|1|N\r\n";
        return head + QByteArray(pBytes - head.size() - tail.size(), 'x') + tail;
    };
    struct TCase
    {
        const char* name;
        QString file;  // in the site's folder
        QByteArray content;
        std::chrono::milliseconds age;  // the file's, at the restart
        bool repeat;                    // the message sent again is taken for a repeat of the file
        QStringList results;            // the results folder afterwards
    };
    const QString spooled = u"resultados-pendentes/quillon~20240315-170000000-000001-0000abcd.astm"_s;
    const TCase cases[] = {
        {.name = "result file just inside the window",
         .file = u"results/SMP01.astm"_s,
         .content = kMessage,
         .age = 10min - 1s,
         .repeat = true,
         .results = {u"SMP01.astm"_s}},
        {.name = "result file just outside the window",
         .file = u"results/SMP01.astm"_s,
         .content = kMessage,
         .age = 10min + 1s,
         .repeat = false,
         .results = {u"SMP01-01.astm"_s, u"SMP01.astm"_s}},
        {.name = "result file under another name",
         .file = u"results/renamed.astm"_s,
         .content = kMessage,
         .age = 1min,
         .repeat = true,
         .results = {u"renamed.astm"_s}},
        {.name = "file that is no result file",
         .file = u"results/SMP01.txt"_s,
         .content = kMessage,
         .age = 1min,
         .repeat = false,
         .results = {u"SMP01.astm"_s, u"SMP01.txt"_s}},
        {.name = "spooled file just inside the window",
         .file = spooled,
         .content = kMessage,
         .age = 10min - 1s,
         .repeat = true,
         .results = {}},
        // Stored again, behind the file waiting in the spool.
        {.name = "spooled file just outside the window",
         .file = spooled,
         .content = kMessage,
         .age = 10min + 1s,
         .repeat = false,
         .results = {}},
        {.name = "spooled file of another configuration",
         .file = u"resultados-pendentes/other~20240315-170000000-000001-0000abcd.astm"_s,
         .content = kMessage,
         .age = 1min,
         .repeat = false,
         .results = {u"SMP01.astm"_s}},
        {.name = "largest file read",
         .file = u"results/SMP01.astm"_s,
         .content = sized(TRecentResults::kMaxIndexedBytes),
         .age = 1min,
         .repeat = true,
         .results = {u"SMP01.astm"_s}},
        {.name = "file too large to read",
         .file = u"results/SMP01.astm"_s,
         .content = sized(TRecentResults::kMaxIndexedBytes + 1),
         .age = 1min,
         .repeat = false,
         .results = {u"SMP01-01.astm"_s, u"SMP01.astm"_s}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSite site;
        const QString path = site.dir.filePath(c.file);
        WriteFile(path, c.content, Now().addMSecs(-c.age.count()));
        TRecentResults::Forget();
        const QStringList lines = Receive(site.config, c.content);
        if (c.repeat) {
            EXPECT_EQ(lines, QStringList{Repeated(path)});
        } else {
            EXPECT_EQ(lines.filter(u"Mensagem repetida"_s), QStringList());
            EXPECT_TRUE(lines.last() == u"---"_s || lines.last().contains(u"aguarda a entrega"_s))
                << lines.join(u'\n').toStdString();
        }
        EXPECT_EQ(site.Files(), c.results);
    }
}

// A result file whose time is ahead of ours (a share's clock) counts from the
// restart, as long as it is no further ahead than the window.
TEST_F(TRecentResultsTest, AfterARestartFilesAheadOfTheClock)
{
    struct TCase
    {
        const char* name;
        std::chrono::milliseconds ahead;
        bool stored;
    };
    const TCase cases[] = {
        {.name = "just inside the window", .ahead = 10min - 1s, .stored = false},
        {.name = "just outside the window", .ahead = 10min + 1s, .stored = true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSite site;
        WriteFile(site.Results() + u"SMP01.astm"_s, kMessage, Now().addMSecs(c.ahead.count()));
        TRecentResults::Forget();
        EXPECT_EQ(Receive(site.config, kMessage).size(), c.stored ? 2 : 1);
        Advance(10min + 1s);
        EXPECT_EQ(Receive(site.config, kMessage).size(), 2) << "still known after the window";
        EXPECT_EQ(site.Files().size(), c.stored ? 3 : 2);
    }
}

// A results folder that cannot be listed at the first use (a share away at
// the start) is listed at a later one, once nothing waits in the spool: while
// something does, a new result queues behind it without touching the results
// folder, which may be a share that hangs.
TEST_F(TRecentResultsTest, AfterARestartAResultsFolderAwayIsReadWhenBack)
{
    TSite site;
    TConfigValues values = *site.config.Snapshot();
    values.analyzer.directoryToResults = site.dir.filePath(u"share/results"_s);  // too deep to be made
    site.config.Publish(values);
    const QStringList spooled = Receive(site.config, "H|\\^&\r\nP|1|||SMP02\r\nL|1|N\r\n");
    ASSERT_EQ(spooled.size(), 1);
    EXPECT_TRUE(spooled.first().startsWith(u"[AVISO] Resultado guardado em "_s)) << spooled.first().toStdString();

    const QString path = site.dir.filePath(u"share/results/SMP01.astm"_s);
    WriteFile(path, kMessage, Now().addSecs(-60));
    linktest::TLogRecorder log;
    EXPECT_EQ(TResultSpool::Deliver(TResultSpool::FolderOf(site.config), site.config, log.Function()), 1);
    EXPECT_EQ(Receive(site.config, kMessage), QStringList{Repeated(path)});
}

// Entries are forgotten as soon as they leave the window, whichever folder
// is used next.
TEST_F(TRecentResultsTest, MemoryHoldsTheWindowOnly)
{
    TSite first;
    TSite second;
    Receive(first.config, kMessage);
    Receive(first.config, "H|\\^&\r\nP|1|||SMP02\r\nL|1|N\r\n");
    Advance(10min);
    Receive(second.config, "H|\\^&\r\nP|1|||SMP03\r\nL|1|N\r\n");
    EXPECT_EQ(TRecentResults::Count(), 3);
    Advance(1ms);
    Receive(second.config, "H|\\^&\r\nP|1|||SMP04\r\nL|1|N\r\n");
    EXPECT_EQ(TRecentResults::Count(), 2);
}

// The link in place of link(2) while a test holds it: the first call waits
// until released, then fails with EIO or goes on; later calls go on at once.
struct THeldLink
{
    static int Link(const char* pFrom, const char* pTo)
    {
        std::unique_lock lock(mutex);
        if (calls++ == 0) {
            changed.notify_all();
            changed.wait(lock, [] { return released; });
            if (fail) {
                errno = EIO;
                return -1;
            }
        }
        lock.unlock();
        return ::link(pFrom, pTo);
    }
    static bool WaitForCalls(int pCalls)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, linktest::kDeadline, [&] { return calls >= pCalls; });
    }
    static void Release()
    {
        std::lock_guard guard(mutex);
        released = true;
        changed.notify_all();
    }
    static void Reset(bool pFail)
    {
        std::lock_guard guard(mutex);
        calls = 0;
        released = false;
        fail = pFail;
    }

    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline int calls = 0;
    static inline bool released = false;
    static inline bool fail = false;
};

// The analyzer gave up on a store still going on and sent the message again
// on another connection: the copy waits for the first store, which decides.
TEST_F(TRecentResultsTest, ACopyWaitsForTheStoreGoingOn)
{
    struct TCase
    {
        const char* name;
        bool firstFails;
    };
    const TCase cases[] = {
        {.name = "the first stored", .firstFails = false},
        {.name = "the first failed", .firstFails = true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a configuration file there is no spool: a failed save fails.
        QTemporaryDir dir;
        TConfigJson config;
        TConfigValues values;
        values.analyzer.directoryToResults = dir.path();
        config.Publish(values);
        THeldLink::Reset(c.firstFails);
        TResultFile::SetLinkFunction(&THeldLink::Link);

        linktest::TLogRecorder firstLog;
        TClient first(config, nullptr, dbLock, firstLog.Function());
        first.mainBuffer = LinesOf(kMessage);
        std::thread storing([&first] {
            try {
                first.ProcessResults();
            } catch (const EResultFileError&) {
            }
        });
        ASSERT_TRUE(THeldLink::WaitForCalls(1));

        linktest::TLogRecorder copyLog;
        TClient copy(config, nullptr, dbLock, copyLog.Function());
        copy.mainBuffer = LinesOf(kMessage);
        std::thread repeating([&copy] { copy.ProcessResults(); });
        const bool waiting = copyLog.WaitFor([](const QStringList& pLines) { return pLines.contains(kWaiting); });
        THeldLink::Release();
        storing.join();
        repeating.join();
        TResultFile::SetLinkFunction(nullptr);
        ASSERT_TRUE(waiting);

        const QString path = dir.path() + u"/SMP01.astm"_s;
        if (c.firstFails) {
            EXPECT_EQ(firstLog.Lines(), QStringList());
            EXPECT_EQ(first.mainBuffer, LinesOf(kMessage));
            EXPECT_EQ(copyLog.Lines(), (QStringList{kWaiting, Saved(path, 5), u"---"_s}));
        } else {
            EXPECT_EQ(firstLog.Lines(), (QStringList{Saved(path, 5), u"---"_s}));
            EXPECT_EQ(copyLog.Lines(), (QStringList{kWaiting, Repeated(path)}));
        }
        EXPECT_TRUE(copy.mainBuffer.isEmpty());
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"SMP01.astm"_s});
        EXPECT_EQ(ReadFile(path), kMessage);
    }
}

}  // namespace
