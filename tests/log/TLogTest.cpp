#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "TScopedTimeZone.h"
#include "log/TLog.h"
#include "util/TTextCodec.h"
#include "util/TWallClock.h"

namespace {

// gtest constructs the fixture anew for each test, so files made by one test are never seen by the
// next, even where both use the same name.
class TLogTest : public ::testing::Test
{
protected:
    QString Path(const QString& pName) const { return dir.filePath(pName); }

    // A file that cannot be opened reads as empty, just like a file of zero bytes. Tests that must
    // tell the two apart ask QFile::exists.
    static QByteArray Read(const QString& pPath)
    {
        QFile file(pPath);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return file.readAll();
    }

    // A failed ASSERT returns from this helper but not from the test that called it: the failure
    // is recorded and the test goes on. Without the Text flag, line ends reach the disk exactly as
    // given.
    static void Write(const QString& pPath, const QByteArray& pBytes)
    {
        QFile file(pPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(pBytes), pBytes.size());
    }

    // The lines of a log file, each of which must end in CR LF.
    static QStringList Lines(const QString& pPath)
    {
        const QByteArray bytes = Read(pPath);
        EXPECT_TRUE(bytes.isEmpty() || bytes.endsWith("\r\n"));
        // The text after the last CR LF is an empty piece, which is dropped: "a\r\nb\r\n" splits
        // into "a", "b" and "". An empty file splits into one empty piece and so gives an empty
        // list.
        QStringList lines = TTextCodec::DecodeAnsi(bytes).split(QStringLiteral("\r\n"));
        lines.removeLast();
        return lines;
    }

    // A stamped line: "dd/mm/yyyy hh:nn:ss", TAB, the message.
    static bool IsStamped(const QString& pLine, const QString& pMessage)
    {
        static const QRegularExpression stamp(QStringLiteral("^\\d{2}/\\d{2}/\\d{4} \\d{2}:\\d{2}:\\d{2}\t"));
        const QRegularExpressionMatch match = stamp.match(pLine);
        // The stamp with its TAB takes 20 characters (10 for the date, a space, 8 for the time,
        // the TAB). What follows must equal the message exactly, so trailing text fails too. The
        // pattern checks digits and separators, not whether the date exists.
        return match.hasMatch() && pLine.mid(match.capturedLength()) == pMessage;
    }

    QTemporaryDir dir;
};

TEST_F(TLogTest, FirstWriteCreatesTheFileNewestLineFirst)
{
    const QString path = Path(QStringLiteral("quillon.txt"));
    TLog log(path, 300000);
    log.make(QStringLiteral("primeira"));
    log.make(QStringLiteral(u"segunda, João"));

    const QStringList lines = Lines(path);
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(IsStamped(lines[0], QStringLiteral(u"segunda, João"))) << lines[0].toStdString();
    EXPECT_TRUE(IsStamped(lines[1], QStringLiteral("primeira"))) << lines[1].toStdString();
    // Windows-1252: one byte for the accented letter, no byte-order mark.
    EXPECT_TRUE(Read(path).contains("Jo\xE3o"));
    EXPECT_FALSE(Read(path).startsWith("\xEF\xBB\xBF"));
}

TEST_F(TLogTest, EmptyMessageIsAnEmptyLineWithoutStamp)
{
    const QString path = Path(QStringLiteral("log.txt"));
    TLog log(path, 0);
    log.make(QStringLiteral("x"));
    log.make(QString());
    const QStringList lines = Lines(path);
    ASSERT_EQ(lines.size(), 2);
    // The empty message comes back without even a TAB, so a caller can use it as a blank separator
    // line.
    EXPECT_EQ(lines[0], QString());
    EXPECT_TRUE(IsStamped(lines[1], QStringLiteral("x")));
}

TEST_F(TLogTest, MultiLineMessageKeepsItsLinesTogetherBelowTheStamp)
{
    const QString path = Path(QStringLiteral("log.txt"));
    TLog log(path, 0);
    log.make(QStringLiteral("ab\rcd"));
    // Written as it came...
    EXPECT_TRUE(Read(path).endsWith("\tab\rcd\r\n"));
    // ...and every line ends in CR LF from the next rewrite on.
    log.make(QStringLiteral("ef"));
    const QStringList lines = Lines(path);
    // Two messages give three lines: the rewrite turned the lone CR inside "ab\rcd" into CR LF,
    // and both halves stayed in order under the one stamp.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(IsStamped(lines[0], QStringLiteral("ef")));
    EXPECT_TRUE(IsStamped(lines[1], QStringLiteral("ab")));
    EXPECT_EQ(lines[2], QStringLiteral("cd"));
}

TEST_F(TLogTest, ExistingLinesAreReadAtAnyLineEndAndKeptByteForByte)
{
    const QString path = Path(QStringLiteral("log.txt"));
    // LF, CR, CR LF and a last line without an end; bytes Windows-1252 leaves
    // undefined survive the rewrite.
    Write(path, QByteArray("a\nb\rc\r\nd\x81\x8D\x8F\x90\x9D\xE9"));
    QString error;
    ASSERT_TRUE(TLog::DoWrite(path, QStringLiteral("new"), 0, error));
    // The last old line had no end and gains a CR LF, while the CR LF after "c" stays one break
    // instead of becoming two.
    EXPECT_EQ(Read(path), QByteArray("new\r\na\r\nb\r\nc\r\nd\x81\x8D\x8F\x90\x9D\xE9\r\n"));
}

// A log file the program may write in a folder it may not (a file given to
// the service's user in a folder of root's): the rewrite has no new file to
// make beside it, and the lines go into the file itself, as they always did.
TEST_F(TLogTest, AWritableFileInAFolderThatIsNotWritableStillTakesLines)
{
    const QString folder = Path(QStringLiteral("pasta"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/log.txt");
    Write(path, QByteArray("old\r\n"));
    const bool root = ::geteuid() == 0;
    // Root writes anywhere: the test then writes as nobody, whose file it is.
    constexpr uid_t kNobody = 65534;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        ASSERT_EQ(::setegid(kNobody), 0);
        ASSERT_EQ(::seteuid(kNobody), 0);
    } else {
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
    }
    QString error;
    const bool written = TLog::DoWrite(path, QStringLiteral("new"), 0, error);
    if (root) {
        ASSERT_EQ(::seteuid(0), 0);
        ASSERT_EQ(::setegid(0), 0);
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    EXPECT_TRUE(written) << error.toStdString();
    EXPECT_EQ(Read(path), QByteArray("new\r\nold\r\n"));
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".novo")));
}

// The writer remembers what it left in the file and then checks only the
// line it wrote last for lone line breaks; whatever changed the file since
// (another writer, a file put in its place) sends it back to the whole-file
// check. Either way the bytes are the same as after a full normalisation.
TEST_F(TLogTest, OnlyTheLastLineIsNormalisedWhileTheFileIsAsLeft)
{
    const QString path = Path(QStringLiteral("log.txt"));
    QString error;
    struct TCase
    {
        const char* name;
        std::function<void()> between;  // what happens to the file between the two writes
        QByteArray expected;
    };
    const auto replaceKeepingSize = [&] {
        // The same size and an older modification time: only the content tells.
        const QByteArray bytes = Read(path);
        QByteArray changed = bytes;
        changed.replace("old\r\n", "o\rd\r\n");
        ASSERT_EQ(changed.size(), bytes.size());
        Write(path, changed);
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    };
    const auto putAnotherFileInPlace = [&] {
        const QString other = Path(QStringLiteral("other.txt"));
        Write(other, Read(path) + "x\ny\r\n");
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QFile::rename(other, path));
    };
    // The change time is set from a clock that may tick only every few
    // milliseconds: the edits below come after its next tick, as any edit by
    // another program after the write would.
    const auto afterTheNextTick = [&] {
        struct stat written
        {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &written), 0);
        const QByteArray probe = QFile::encodeName(Path(QStringLiteral("probe")));
        for (int i = 0; i < 100000; ++i) {
            Write(QFile::decodeName(probe), "x");
            struct stat now
            {};
            ASSERT_EQ(::stat(probe.constData(), &now), 0);
            if (now.st_ctim.tv_sec != written.st_ctim.tv_sec || now.st_ctim.tv_nsec != written.st_ctim.tv_nsec) {
                return;
            }
        }
        FAIL() << "the change time did not move";
    };
    // The file changed behind the writer, its size and modification time put
    // back (as touch -r, cp -p or rsync -t do): edited in place, or removed and
    // written again, when the file system may give it the inode just freed.
    const auto changeKeepingTimes = [&](bool pWrittenAgain, const QByteArray& pNewLines) {
        struct stat before
        {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
        afterTheNextTick();
        QByteArray changed = Read(path);
        changed.replace("old\r\n", pNewLines);
        if (pWrittenAgain) {
            ASSERT_TRUE(QFile::remove(path));
        }
        Write(path, changed);
        const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    };
    const auto editKeepingTimes = [&] { changeKeepingTimes(false, "o\rd\r\n"); };
    const auto writtenAgainInPlace = [&] { changeKeepingTimes(true, "o\nd\r\n"); };
    const TCase cases[] = {
        {"untouched", [] {}, "second\r\nfirst\r\nhas\r\nlone\r\nbreaks\r\n\r\nold\r\n"},
        {"edited, its times put back", editKeepingTimes, "second\r\nfirst\r\nhas\r\nlone\r\nbreaks\r\n\r\no\r\nd\r\n"},
        {"removed and written again",
         writtenAgainInPlace,
         "second\r\nfirst\r\nhas\r\nlone\r\nbreaks\r\n\r\no\r\nd\r\n"},
        {"same size, other content", replaceKeepingSize, "second\r\nfirst\r\nhas\r\nlone\r\nbreaks\r\n\r\no\r\nd\r\n"},
        {"another file in its place",
         putAnotherFileInPlace,
         "second\r\nfirst\r\nhas\r\nlone\r\nbreaks\r\n\r\nold\r\nx\r\ny\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write(path, "old\r\n");
        ASSERT_TRUE(TLog::DoWrite(path, QStringLiteral("first\rhas\nlone\r\nbreaks\r"), 0, error));
        EXPECT_EQ(Read(path), QByteArray("first\rhas\nlone\r\nbreaks\r\r\nold\r\n"));
        c.between();
        ASSERT_TRUE(TLog::DoWrite(path, QStringLiteral("second"), 0, error));
        EXPECT_EQ(Read(path), c.expected);
    }
}

// Without the test clock the stamp is the local wall-clock time of the zone in
// TZ (tzset at a change of zone takes effect, as the tests of other zones do).
TEST_F(TLogTest, StampOfTheRealClockIsLocalTime)
{
    // Kolkata is five and a half hours ahead of UTC, so a wrong zone shows in the minutes as well
    // as in the hours.
    for (const char* zone : {"America/Sao_Paulo", "UTC", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        TScopedTimeZone scope(zone);
        // The second may change while the stamp is taken, so the stamp may match the time read
        // before it or the one read after it.
        const QString before = QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
        const QString stamp = TLog::TimeStamp();
        const QString after = QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
        EXPECT_TRUE(stamp == before || stamp == after) << stamp.toStdString() << " " << before.toStdString();
    }
}

TEST_F(TLogTest, RotationAtTheLimit)
{
    struct TCase
    {
        const char* name;
        int existingSize;
        int maxFileSize;
        bool rotates;
    };
    // Rotation depends on the size before the write, not after it: 99 bytes under a limit of 100
    // stay in place although "new\r\n" takes the file to 104. Zero and negative limits switch
    // rotation off.
    const TCase cases[] = {
        {"exactly at the limit", 100, 100, true},
        {"above the limit", 150, 100, true},
        {"one byte below", 99, 100, false},
        {"no limit (0)", 1000, 0, false},
        {"no limit (negative)", 1000, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Path(QStringLiteral("quillon.txt"));
        const QString backup = Path(QStringLiteral("quillon.anterior.txt"));
        // The cases share one folder, so a backup left by a rotating case would fail the later
        // ones that expect none.
        QFile::remove(backup);
        // Two bytes go to the CR LF, so the file is exactly existingSize long; a case needs a size
        // of at least 2.
        const QByteArray old = QByteArray(c.existingSize - 2, 'o') + "\r\n";
        Write(path, old);
        QString error;
        ASSERT_TRUE(TLog::DoWrite(path, QStringLiteral("new"), c.maxFileSize, error));
        if (c.rotates) {
            EXPECT_EQ(Read(path), QByteArray("new\r\n"));
            EXPECT_EQ(Read(backup), old);
        } else {
            EXPECT_EQ(Read(path), QByteArray("new\r\n") + old);
            EXPECT_FALSE(QFile::exists(backup));
        }
    }
}

// Several messages written at once leave the bytes that one write per message
// would: newest first, lone line breaks made CR LF below the newest, and the
// file rotated before whichever message finds it full (more than once when
// the messages are large).
TEST_F(TLogTest, MessagesWrittenAtOnceLeaveTheBytesOfOneWriteEach)
{
    struct TCase
    {
        const char* name;
        QByteArray existing;
        QStringList messages;
        int maxFileSize;
    };
    const QString big = QString(40, u'b');
    const TCase cases[] = {
        {"no limit", "old\r\n", {QStringLiteral("a"), QStringLiteral("b\rc"), QStringLiteral("d\ne")}, 0},
        {"lone breaks, newest last", "", {QStringLiteral("a\rb"), QStringLiteral("c\nd")}, 0},
        {"full before the first", QByteArray(100, 'o') + "\r\n", {QStringLiteral("a"), QStringLiteral("b")}, 50},
        {"filled by the second", "old\r\n", {QStringLiteral("a"), big, QStringLiteral("c"), QStringLiteral("d")}, 40},
        {"rotated twice", "", {big, big, big, QStringLiteral("e")}, 30},
        {"old file with lone breaks", "x\ry\nz", {QStringLiteral("a"), QStringLiteral("b")}, 0},
        // The limit is met by the line ends a write adds below the newest line.
        {"filled by a message's normalised line ends",
         "old\r\n",
         {QStringLiteral("a\nb"), QStringLiteral("c"), QStringLiteral("d")},
         14},
        {"filled by the old lines' normalised line ends", "x\ny\r\n", {QStringLiteral("a"), QStringLiteral("b")}, 9},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir one;
        QTemporaryDir many;
        const QString onePath = one.filePath(QStringLiteral("log.txt"));
        const QString manyPath = many.filePath(QStringLiteral("log.txt"));
        Write(onePath, c.existing);
        Write(manyPath, c.existing);
        QString error;
        for (const QString& message : c.messages) {
            ASSERT_TRUE(TLog::DoWrite(onePath, message, c.maxFileSize, error));
        }
        qsizetype written = 0;
        ASSERT_TRUE(TLog::DoWriteLines(manyPath, c.messages, c.maxFileSize, written, error));
        EXPECT_EQ(written, c.messages.size());
        EXPECT_EQ(Read(manyPath), Read(onePath));
        const QString oneBackup = TLog::BackupFileName(onePath);
        const QString manyBackup = TLog::BackupFileName(manyPath);
        EXPECT_EQ(QFile::exists(manyBackup), QFile::exists(oneBackup));
        EXPECT_EQ(Read(manyBackup), Read(oneBackup));
        // The next single write normalises what the set left, as it would.
        ASSERT_TRUE(TLog::DoWrite(onePath, QStringLiteral("next"), c.maxFileSize, error));
        ASSERT_TRUE(TLog::DoWrite(manyPath, QStringLiteral("next"), c.maxFileSize, error));
        EXPECT_EQ(Read(manyPath), Read(onePath));
    }
}

TEST_F(TLogTest, RotationReplacesTheOlderBackup)
{
    const QString path = Path(QStringLiteral("quillon.txt"));
    const QString backup = Path(QStringLiteral("quillon.anterior.txt"));
    Write(backup, "old backup\r\n");
    Write(path, "full\r\n");
    // "full\r\n" is 6 bytes, which meets the limit of 6 and makes the first write rotate.
    TLog log(path, 6);
    log.make(QStringLiteral("new"));
    EXPECT_EQ(Read(backup), QByteArray("full\r\n"));
    ASSERT_EQ(Lines(path).size(), 1);
}

TEST_F(TLogTest, FailedRotationKeepsEveryOlderLine)
{
    const QString path = Path(QStringLiteral("quillon.txt"));
    // A backup name that is a non-empty folder cannot be replaced, even by root.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("quillon.anterior.txt/keep")));
    Write(path, "older 1\r\nolder 2\r\n");
    // The 18 bytes already there exceed the limit of 10, so the next write tries to rotate and
    // meets the folder.
    TLog log(path, 10);
    log.make(QStringLiteral("new 1"));
    QStringList lines = Lines(path);
    // The failed rotation loses neither the new message nor the old ones: the write goes on in the
    // oversized file.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(IsStamped(lines[0], QStringLiteral("new 1")));
    EXPECT_EQ(lines[2], QStringLiteral("older 2"));

    // Once the backup name is free, the next write rotates everything.
    ASSERT_TRUE(QDir(Path(QStringLiteral("quillon.anterior.txt"))).removeRecursively());
    log.make(QStringLiteral("new 2"));
    lines = Lines(path);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(IsStamped(lines[0], QStringLiteral("new 2")));
    // The backup holds "new 1" and both older lines, everything that piled up while rotation was
    // blocked.
    EXPECT_EQ(Lines(Path(QStringLiteral("quillon.anterior.txt"))).size(), 3);
}

TEST_F(TLogTest, BackupFileName)
{
    struct TCase
    {
        QString path;
        QString backup;
    };
    // The suffix goes before the last dot of the file name alone. A dot in a folder name does not
    // count, as in "/a.b/log", and a name without an extension gets the suffix at its end.
    const TCase cases[] = {
        {QStringLiteral("/opt/quillon/quillon.txt"), QStringLiteral("/opt/quillon/quillon.anterior.txt")},
        {QStringLiteral("logs/myDB.txt"), QStringLiteral("logs/myDB.anterior.txt")},
        {QStringLiteral("/a.b/log"), QStringLiteral("/a.b/log.anterior")},
        {QStringLiteral("/x/app.v2.txt"), QStringLiteral("/x/app.v2.anterior.txt")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLog::BackupFileName(c.path), c.backup);
    }
}

TEST_F(TLogTest, ThreadsWriteWholeLinesOnly)
{
    const QString path = Path(QStringLiteral("log.txt"));
    TLog log(path, 0);
    constexpr int kThreads = 4;
    constexpr int kMessages = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. log is
        // captured by reference and stays alive until the joins below.
        threads.emplace_back([&log, t] {
            for (int m = 0; m < kMessages; ++m) {
                log.make(QStringLiteral("thread %1 message %2 ").arg(t).arg(m) + QString(50, u'x'));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const QStringList lines = Lines(path);
    ASSERT_EQ(lines.size(), kThreads * kMessages);
    std::set<QString> seen;
    static const QRegularExpression whole(
        QStringLiteral("^\\d{2}/\\d{2}/\\d{4} \\d{2}:\\d{2}:\\d{2}\tthread \\d message \\d+ x{50}$"));
    for (const QString& line : lines) {
        EXPECT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
        // Dropping the stamp leaves the thread and message numbers, which are unique. 160 lines
        // and 160 distinct texts together mean that no message was lost or written twice.
        seen.insert(line.section(u'\t', 1));
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kMessages));
}

TEST_F(TLogTest, FileLockedElsewhereFailsTheAttemptAndCountsLostMessages)
{
    const QString path = Path(QStringLiteral("quillon.txt"));
    TLog log(path, 300000);
    log.make(QStringLiteral("before"));

    // Another process's writer holds the file: an open file description of its own.
    const int other = ::open(path.toLocal8Bit().constData(), O_RDWR);
    ASSERT_GE(other, 0);
    // flock ties the lock to the open file description, so this descriptor shuts out the log's own
    // even within one process. Closing it below releases the lock.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    QString error;
    // The error text is kept, because the notice checked at the end must quote the same reason.
    EXPECT_FALSE(TLog::DoWrite(path, QStringLiteral("blocked"), 0, error));
    EXPECT_FALSE(error.isEmpty());
    for (int i = 1; i <= 3; ++i) {
        log.make(QStringLiteral("lost %1").arg(i));
    }
    ::close(other);

    log.make(QStringLiteral("after"));
    const QStringList lines = Lines(path);
    // The three lost messages are gone for good; the notice counts them. It is written in the same
    // call as "after" and follows it, which puts it on top.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(IsStamped(lines[0],
                          QStringLiteral(u"[LOG] 3 mensagem(ns) não gravada(s) -- arquivo em uso por outro processo. "
                                         u"Último erro: ")
                              + error))
        << lines[0].toStdString();
    EXPECT_TRUE(IsStamped(lines[1], QStringLiteral("after")));
    EXPECT_TRUE(IsStamped(lines[2], QStringLiteral("before")));
}

TEST_F(TLogTest, LostMessagesWithRealFailuresAreReportedOnce)
{
    // CI runs as root, so file modes stop nothing: the log path is a folder.
    const QString path = Path(QStringLiteral("quillon.txt"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("quillon.txt")));
    TLog log(path, 300000);
    for (int i = 1; i <= 3; ++i) {
        log.make(QStringLiteral("lost %1").arg(i));
    }
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("quillon.txt")));

    log.make(QStringLiteral("back"));
    // A second successful message shows that the count was reset: no further notice appears above
    // it.
    log.make(QStringLiteral("normal"));
    const QStringList lines = Lines(path);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(IsStamped(lines[0], QStringLiteral("normal")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral(u"[LOG] 3 mensagem(ns) não gravada(s)"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(path)) << "the last error names the file";
    EXPECT_TRUE(IsStamped(lines[2], QStringLiteral("back")));
}

TEST_F(TLogTest, MissingFolderFailsWithoutCreatingIt)
{
    const QString path = Path(QStringLiteral("logs/myDB.txt"));
    QString error;
    EXPECT_FALSE(TLog::DoWrite(path, QStringLiteral("x"), 300000, error));
    EXPECT_TRUE(error.contains(QStringLiteral("No such file or directory"))) << error.toStdString();
    EXPECT_FALSE(QDir(Path(QStringLiteral("logs"))).exists());
}

TEST_F(TLogTest, ClassLevelMakeNeverRotates)
{
    const QString path = Path(QStringLiteral("other.txt"));
    // With its 400002 bytes the file is larger than the 300000 limit the other tests give their
    // log objects, yet it must stay in place.
    Write(path, QByteArray(400000, 'x') + "\r\n");
    TLog::make(path, QStringLiteral("line"));
    const QStringList lines = Lines(path);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(IsStamped(lines[0], QStringLiteral("line")));
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("other.anterior.txt"))));
}

// The wall clock, and with it the time stamps, stands at pMoment while the
// scope lives.
class TFixedClockScope
{
public:
    explicit TFixedClockScope(const QDateTime& pMoment)
    {
        moment = pMoment;
        TWallClock::SetTestClock([] { return moment; });
    }
    ~TFixedClockScope() { TWallClock::SetTestClock({}); }
    TFixedClockScope(const TFixedClockScope&) = delete;
    TFixedClockScope& operator=(const TFixedClockScope&) = delete;

private:
    static inline QDateTime moment;
};

TEST_F(TLogTest, StampIsDayMonthYearAndTheHourOf24)
{
    struct TCase
    {
        QDateTime moment;
        const char* stamp;
    };
    // 3 November and 11 March give away swapped day and month, 14 and 23 a 12-hour clock, and the
    // single-digit values missing leading zeros.
    const TCase cases[] = {
        {QDateTime(QDate(2024, 11, 3), QTime(14, 5, 9)), "03/11/2024 14:05:09"},
        {QDateTime(QDate(2024, 3, 11), QTime(14, 5, 9)), "11/03/2024 14:05:09"},
        {QDateTime(QDate(2025, 12, 25), QTime(23, 59, 59)), "25/12/2025 23:59:59"},
        {QDateTime(QDate(2026, 1, 2), QTime(0, 0, 0)), "02/01/2026 00:00:00"},
        {QDateTime(QDate(2026, 7, 9), QTime(12, 7, 6)), "09/07/2026 12:07:06"},
    };
    const QString path = Path(QStringLiteral("log.txt"));
    TLog log(path, 0);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.stamp);
        // Both messages of a case must be the whole file, so the lines of the case before are
        // removed.
        QFile::remove(path);
        TFixedClockScope clock(c.moment);
        log.make(QStringLiteral("instance"));
        TLog::make(path, QStringLiteral("class"));
        EXPECT_EQ(Read(path), QByteArray(c.stamp) + "\tclass\r\n" + c.stamp + "\tinstance\r\n");
    }
}

TEST_F(TLogTest, AttemptsFollowTheDroppingState)
{
    struct TStep
    {
        const char* message;
        bool locked;
        int attempts;
        int dropped;
    };
    // Five attempts while nothing is lost; one each from the first loss on,
    // until a message is written.
    const TStep steps[] = {
        {"written", false, 1, 0},
        {"lost 1", true, 5, 1},
        {"lost 2", true, 1, 2},
        {"lost 3", true, 1, 3},
        {"back", false, 1, 0},
        {"lost 4", true, 5, 1},
        {"again", false, 1, 0},
    };
    const QString path = Path(QStringLiteral("quillon.txt"));
    TFixedClockScope clock(QDateTime(QDate(2026, 5, 17), QTime(9, 8, 7)));
    TLog log(path, 300000);
    EXPECT_EQ(log.LastAttempts(), 0);
    EXPECT_EQ(log.DroppedMessages(), 0);
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.message);
        int other = -1;
        if (step.locked) {
            // Another process's writer holds the file.
            other = ::open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(other, 0);
            ASSERT_EQ(::flock(other, LOCK_EX), 0);
        }
        log.make(QString::fromLatin1(step.message));
        if (other >= 0) {
            ::close(other);
        }
        EXPECT_EQ(log.LastAttempts(), step.attempts);
        EXPECT_EQ(log.DroppedMessages(), step.dropped);
    }
    // Read from the bottom up, the file follows the steps: each notice stands above the message
    // that got through, with 3 for "lost 1" to "lost 3" and 1 for "lost 4". The escapes are the
    // Windows-1252 bytes of the accented letters.
    EXPECT_EQ(Read(path),
              QByteArray("17/05/2026 09:08:07\t[LOG] 1 mensagem(ns) n\xE3o gravada(s) -- arquivo em uso por outro "
                         "processo. \xDAltimo erro: the file is locked by another process\r\n"
                         "17/05/2026 09:08:07\tagain\r\n"
                         "17/05/2026 09:08:07\t[LOG] 3 mensagem(ns) n\xE3o gravada(s) -- arquivo em uso por outro "
                         "processo. \xDAltimo erro: the file is locked by another process\r\n"
                         "17/05/2026 09:08:07\tback\r\n"
                         "17/05/2026 09:08:07\twritten\r\n"));
}

// The errno the write of a rewrite's new content fails with, after it has
// put half of the bytes in the file, as a disk that fills up half way does.
std::atomic<int> gWriteError = 0;

int WriteHalfThenFail(int pFd, QByteArrayView pBytes)
{
    [[maybe_unused]] const ssize_t written = ::write(pFd, pBytes.data(), size_t(pBytes.size() / 2));
    return gWriteError.load();
}

// The log's writes fail with pErrno while the scope lives.
class TFailingWriteScope
{
public:
    explicit TFailingWriteScope(int pErrno)
    {
        gWriteError = pErrno;
        TLog::SetWriteFunction(WriteHalfThenFail);
    }
    ~TFailingWriteScope() { TLog::SetWriteFunction(nullptr); }
    TFailingWriteScope(const TFailingWriteScope&) = delete;
    TFailingWriteScope& operator=(const TFailingWriteScope&) = delete;
};

TEST_F(TLogTest, FailedRewriteLeavesTheFileWholeAndReportsItsCause)
{
    struct TCase
    {
        const char* name;
        int error;
        const char16_t* report;
    };
    const TCase cases[] = {
        {"disk full",
         ENOSPC,
         u"[LOG] 1 mensagem(ns) não gravada(s) -- sem espaço no disco. Último erro: No space left on device"},
        {"quota",
         EDQUOT,
         u"[LOG] 1 mensagem(ns) não gravada(s) -- cota de disco esgotada. Último erro: Disk quota exceeded"},
        {"permission",
         EACCES,
         u"[LOG] 1 mensagem(ns) não gravada(s) -- sem permissão de gravação. Último erro: Permission denied"},
        {"input/output",
         EIO,
         u"[LOG] 1 mensagem(ns) não gravada(s) -- erro de entrada/saída no disco. Último erro: Input/output error"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Path(QStringLiteral("quillon.txt"));
        QFile::remove(path);
        TLog log(path, 300000);
        log.make(QStringLiteral("older"));
        log.make(QStringLiteral("old"));
        const QByteArray before = Read(path);
        {
            TFailingWriteScope failing(c.error);
            log.make(QStringLiteral("lost"));
        }
        EXPECT_EQ(log.DroppedMessages(), 1);
        EXPECT_EQ(Read(path), before);
        EXPECT_FALSE(QFile::exists(path + QStringLiteral(".novo")));

        log.make(QStringLiteral("back"));
        const QStringList lines = Lines(path);
        ASSERT_EQ(lines.size(), 4);
        EXPECT_TRUE(IsStamped(lines[0], QString::fromUtf16(c.report))) << lines[0].toStdString();
        EXPECT_TRUE(IsStamped(lines[1], QStringLiteral("back")));
        EXPECT_TRUE(Read(path).endsWith(before));
    }
}

TEST_F(TLogTest, RewriteKeepsTheModeOfTheFile)
{
    const mode_t modes[] = {0600, 0640, 0644, 0666};
    const QString path = Path(QStringLiteral("quillon.txt"));
    const QByteArray name = path.toLocal8Bit();
    TLog log(path, 300000);
    for (const mode_t mode : modes) {
        SCOPED_TRACE(mode);
        log.make(QStringLiteral("first"));
        ASSERT_EQ(::chmod(name.constData(), mode), 0);
        log.make(QStringLiteral("second"));
        struct stat info
        {};
        ASSERT_EQ(::stat(name.constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
}

TEST_F(TLogTest, RewriteThroughALinkKeepsTheLink)
{
    const QString target = Path(QStringLiteral("elsewhere.txt"));
    const QString path = Path(QStringLiteral("quillon.txt"));
    Write(target, "older\r\n");
    ASSERT_TRUE(QFile::link(target, path));
    TLog log(path, 300000);
    log.make(QStringLiteral("new"));
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    const QStringList lines = Lines(target);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(IsStamped(lines[0], QStringLiteral("new")));
    EXPECT_EQ(lines[1], QStringLiteral("older"));
}

TEST_F(TLogTest, WriteLockNotObtainedFailsTheAttempt)
{
    std::atomic<bool> held = false;
    std::atomic<bool> release = false;
    // A second thread has to hold the lock, since the test's own thread could simply take it
    // again. held tells the test that the lock is taken, and release tells the holder to give it
    // back.
    std::thread holder([&] {
        lockEscrita.lock();
        held = true;
        while (!release) {
            std::this_thread::yield();
        }
        lockEscrita.unlock();
    });
    while (!held) {
        std::this_thread::yield();
    }
    // EXPECT rather than ASSERT until the join: leaving the test early would destroy a thread that
    // is still joinable, and that ends the whole process.
    EXPECT_FALSE(AdquirirTrava(30));
    QString error;
    EXPECT_FALSE(TLog::DoWrite(Path(QStringLiteral("log.txt")), QStringLiteral("x"), 0, error));
    EXPECT_EQ(error, QStringLiteral(u"trava do log não liberada em 5000 ms"));
    // Must come before the join, or the holder would spin forever and the join never return.
    release = true;
    holder.join();
    // Re-entrant for the thread that holds it.
    ASSERT_TRUE(AdquirirTrava(0));
    ASSERT_TRUE(AdquirirTrava(0));
    // One unlock for each of the two acquisitions; with one fewer, this thread would keep the lock
    // after the test.
    lockEscrita.unlock();
    lockEscrita.unlock();
}

}  // namespace
