/*
 * Exercises the descriptor guard TPosixFile and the functions around it (WriteNewFile, SyncFolder,
 * ErrnoText) against real files in a temporary folder. Results come back as errno values, 0 for
 * success, and WriteNewFile also tells the step that failed. Contents are checked by reading the
 * file again through QFile, independently of the code under test. Whether a descriptor is still
 * open is observed from outside through flock(): the lock lasts as long as its open file
 * description, so a second open of the same path shows if a guard has closed, moved or released
 * what it held.
 */
#include <cerrno>
#include <csignal>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "util/TPosixFile.h"

namespace {

using TStep = TNewFileResult::TStep;

// GoogleTest makes a fresh fixture for each test, so every test starts with an empty folder of its
// own and file names can't clash between tests.
class TPosixFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // The calls under test take the path as bytes, so the name goes through encodeName(), and
    // Read() undoes this with decodeName().
    QByteArray Path(const char* pName) const { return QFile::encodeName(folder.filePath(QString::fromLatin1(pName))); }

    // A file that can't be opened gives a marker text instead of an empty array. Otherwise a file
    // that was never made would pass as the correctly written empty one in the "nothing" case.
    static QByteArray Read(const QByteArray& pPath)
    {
        QFile file(QFile::decodeName(pPath));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // Whether another open file description can take an exclusive flock() on
    // pPath now: false while some guard still holds one.
    static bool Lockable(const QByteArray& pPath)
    {
        // flock() locks belong to the open file description, not to the process, so this separate
        // open competes with a guard of the same test. LOCK_NB makes a conflict return at once
        // instead of hanging. A lock taken by the probe ends with it on return, and a path that
        // can't be opened also counts as not lockable.
        const TPosixFile other = TPosixFile::Open(pPath, O_RDONLY | O_CLOEXEC);
        return other.IsOpen() && other.Lock(LOCK_EX | LOCK_NB) == 0;
    }

    QTemporaryDir folder;
};

// Test data whose letters depend on the position. The step of 7 repeats after 26 bytes, and i /
// 4099 shifts the sequence by one letter every 4099 bytes: byte 4099 is "q", where the plain step
// would give "p". A block that is repeated, skipped or written at the wrong place therefore tends
// to show up in the comparison, which it wouldn't with a constant fill.
QByteArray Pattern(qsizetype pSize)
{
    // The array starts with undefined content, so the loop has to set every byte.
    QByteArray bytes(pSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < pSize; ++i) {
        bytes[i] = char('a' + (i * 7 + i / 4099) % 26);
    }
    return bytes;
}

struct TSizeCase
{
    // Serves as the trace text and also as the file's name in the test's folder, so names must be
    // unique within the table and free of slashes.
    const char* name;
    qsizetype size;
};

const TSizeCase kSizes[] = {
    {"nothing", 0},
    {"one byte", 1},
    {"one page", 4096},
    {"a page and a byte", 4097},
    {"40 MiB and a byte", 40 * 1024 * 1024 + 1},
};

TEST_F(TPosixFileTest, WriteNewFileWritesEveryByteOfLargeBuffers)
{
    for (const auto& row : kSizes) {
        SCOPED_TRACE(row.name);
        const QByteArray path = Path(row.name);
        const QByteArray bytes = Pattern(row.size);
        // Mode 0600 has no group or other bits, so a usual umask such as 022 takes nothing away
        // and the exact mode can be checked below.
        const TNewFileResult result = WriteNewFile(path, bytes, 0600);
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(result.step, TStep::None);
        EXPECT_TRUE(result.Ok());
        EXPECT_EQ(Read(path).size(), row.size);
        // Compared inside EXPECT_TRUE, so a mismatch doesn't print both buffers, which can be 40
        // MiB each. The size check before it gives the readable hint.
        EXPECT_TRUE(Read(path) == bytes);
        struct stat info
        {};
        ASSERT_EQ(::stat(path.constData(), &info), 0);
        // st_mode also holds the file type; the mask leaves just the permission bits.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(TPosixFileTest, WriteAllAtWritesFromTheOffsetAndLeavesThePosition)
{
    const QByteArray path = Path("at");
    TPosixFile file = TPosixFile::Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_EQ(file.WriteAll("0123456789"), 0);
    EXPECT_EQ(file.WriteAllAt("abc", 2), 0);
    // WriteAll() moved the position to 10 and the write at offset 2 must leave it there, as
    // pwrite() does. The file now reads "01abc56789".
    EXPECT_EQ(::lseek(file.Get(), 0, SEEK_CUR), 10);
    const QByteArray large = Pattern(8 * 1024 * 1024 + 3);
    // Starts at offset 5, over the old "56789", and runs far past the old end. What remains is
    // "01abc" followed by the 8388611 new bytes, and the position is still 10.
    EXPECT_EQ(file.WriteAllAt(large, 5), 0);
    EXPECT_EQ(::lseek(file.Get(), 0, SEEK_CUR), 10);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_TRUE(Read(path) == QByteArray("01abc") + large);
}

// A write past RLIMIT_FSIZE is cut at the limit, then fails with EFBIG: the
// loop goes on after the partial write and reports the failure.
TEST_F(TPosixFileTest, WriteAllGoesOnAfterPartialWritesAndStopsAtTheSizeLimit)
{
    constexpr rlim_t kLimit = 100000;
    struct TLimitCase
    {
        const char* name;
        qsizetype size;
        int error;
        qsizetype kept;
    };
    const TLimitCase cases[] = {
        {"one byte below the limit", 99999, 0, 99999},
        {"at the limit", 100000, 0, 100000},
        {"one byte above the limit", 100001, EFBIG, 100000},
    };
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A process can't set its soft limit above its hard limit, so with a lower hard limit the
    // cases below can't be set up.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kLimit) {
        GTEST_SKIP() << "the hard file size limit is below " << kLimit;
    }
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit
    // returns EFBIG instead, which is the result under test.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered. The hard one stays as it was, because an unprivileged
    // process couldn't raise it again afterwards.
    limited.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const QByteArray path = Path(row.name);
        // For 100001 bytes the first write can store 100000 and the attempt for the last byte
        // fails with EFBIG at the Write step. The partly written file stays in place, hence the
        // 100000 bytes kept.
        const TNewFileResult result = WriteNewFile(path, Pattern(row.size), 0644);
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(result.step, row.error == 0 ? TStep::None : TStep::Write);
        EXPECT_EQ(Read(path).size(), row.kept);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Put back after the limit, so the default action isn't in force again while the low limit
    // still applies.
    std::signal(SIGXFSZ, previousHandler);
}

TEST_F(TPosixFileTest, WriteNewFileRefusesAnExistingName)
{
    const QByteArray existing = Path("existing");
    ASSERT_TRUE(WriteNewFile(existing, "old", 0644).Ok());
    const QByteArray target = Path("target");
    const QByteArray link = Path("dangling link");
    // The link's target is never created, so an open that followed the link would make it, and the
    // check at the end would find it.
    ASSERT_EQ(::symlink(target.constData(), link.constData()), 0);

    TNewFileResult result = WriteNewFile(existing, "new", 0644);
    EXPECT_EQ(result.error, EEXIST);
    EXPECT_EQ(result.step, TStep::Create);
    EXPECT_FALSE(result.Ok());
    // The refusal must come before any truncation: the first content is still there.
    EXPECT_EQ(Read(existing), QByteArray("old"));

    // O_EXCL never follows a link: the file it names is not made.
    result = WriteNewFile(link, "new", 0644);
    EXPECT_EQ(result.error, EEXIST);
    EXPECT_EQ(result.step, TStep::Create);
    EXPECT_FALSE(QFile::exists(QFile::decodeName(target)));
}

TEST_F(TPosixFileTest, FailuresCarryTheErrnoOfTheCallThatFailed)
{
    const QByteArray missing = Path("missing folder/file");
    // The parent folder doesn't exist, so the failure belongs to the Create step and nothing has
    // been written.
    const TNewFileResult created = WriteNewFile(missing, "x", 0644);
    EXPECT_EQ(created.error, ENOENT);
    EXPECT_EQ(created.step, TStep::Create);

    const TPosixFile opened = TPosixFile::Open(missing, O_RDONLY | O_CLOEXEC);
    // A failed Open() gives back a guard without a descriptor, and the guard keeps the errno, so
    // the caller can still ask for the reason later.
    EXPECT_FALSE(opened.IsOpen());
    EXPECT_EQ(opened.Get(), -1);
    EXPECT_EQ(opened.Error(), ENOENT);

    EXPECT_EQ(SyncFolder(Path("missing folder")), ENOENT);
    ASSERT_TRUE(WriteNewFile(Path("plain"), "x", 0644).Ok());
    // The path exists but isn't a folder, which must be told apart from the missing one above:
    // ENOTDIR rather than ENOENT.
    EXPECT_EQ(SyncFolder(Path("plain")), ENOTDIR);
    EXPECT_EQ(TPosixFile::OpenFolder(Path("plain")).Error(), ENOTDIR);
    EXPECT_EQ(SyncFolder(QFile::encodeName(folder.path())), 0);

    // Writing through a descriptor opened for reading.
    const TPosixFile readOnly = TPosixFile::Open(Path("plain"), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(readOnly.IsOpen());
    EXPECT_EQ(readOnly.Error(), 0);
    // The guard is open, so EBADF comes from the access mode: the system refuses to write through
    // a read-only descriptor.
    EXPECT_EQ(readOnly.WriteAll("y"), EBADF);
    EXPECT_EQ(readOnly.WriteAllAt("y", 0), EBADF);
    EXPECT_EQ(readOnly.WriteAll(""), 0);  // nothing to write is no write
}

TEST_F(TPosixFileTest, AReadOnlyFolderRefusesANewFileWithEacces)
{
    // Permission bits don't stop root, so the file would be created and the expected EACCES would
    // never come.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    const QByteArray locked = Path("read-only");
    // 0500 allows listing and entering the folder but not adding names to it.
    ASSERT_EQ(::mkdir(locked.constData(), 0500), 0);
    const TNewFileResult result = WriteNewFile(locked + "/file", "x", 0644);
    ::chmod(locked.constData(), 0700);
    // The result holds its own copy of the errno, so the chmod() in between can't disturb it.
    EXPECT_EQ(result.error, EACCES);
    EXPECT_EQ(result.step, TStep::Create);
}

TEST_F(TPosixFileTest, ErrnoTextIsTheSystemsText)
{
    struct TTextCase
    {
        const char* name;
        int error;
        QString expected;
    };
    // The expected strings are the C library's English messages, so this table depends on the
    // messages not being translated.
    const TTextCase cases[] = {
        {"missing", ENOENT, QStringLiteral("No such file or directory")},
        {"exists", EEXIST, QStringLiteral("File exists")},
        {"denied", EACCES, QStringLiteral("Permission denied")},
        {"full", ENOSPC, QStringLiteral("No space left on device")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ErrnoText(row.error), row.expected);
    }
}

TEST_F(TPosixFileTest, TheGuardClosesOnDestructionAndNeverAfterAMove)
{
    const QByteArray path = Path("locked");
    ASSERT_TRUE(WriteNewFile(path, "x", 0644).Ok());
    {
        const TPosixFile file = TPosixFile::Open(path, O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(file.Lock(LOCK_EX | LOCK_NB), 0);
        // Shows that the probe does see a held lock; without this, the true result after the block
        // would prove nothing.
        EXPECT_FALSE(Lockable(path));
    }
    EXPECT_TRUE(Lockable(path));

    TPosixFile first = TPosixFile::Open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(first.Lock(LOCK_EX | LOCK_NB), 0);
    const int fd = first.Get();
    {
        const TPosixFile moved(std::move(first));
        // Moving leaves the source empty with -1, so just one guard owns the descriptor and it
        // can't be closed twice.
        EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(first.Get(), -1);
        EXPECT_EQ(moved.Get(), fd);
        // Closing an empty guard is a successful no-op. The next line confirms that it left the
        // descriptor now owned by the other guard alone.
        EXPECT_EQ(first.Close(), 0);
        EXPECT_FALSE(Lockable(path));
    }
    // The inner guard is gone while the moved-from one still exists, so the lock ended with the
    // new owner.
    EXPECT_TRUE(Lockable(path));
}

TEST_F(TPosixFileTest, MoveAssignmentClosesTheDescriptorItReplaces)
{
    const QByteArray a = Path("a");
    const QByteArray b = Path("b");
    ASSERT_TRUE(WriteNewFile(a, "a", 0644).Ok());
    ASSERT_TRUE(WriteNewFile(b, "b", 0644).Ok());
    TPosixFile file = TPosixFile::Open(a, O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(file.Lock(LOCK_EX | LOCK_NB), 0);
    TPosixFile other = TPosixFile::Open(b, O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(other.Lock(LOCK_EX | LOCK_NB), 0);

    // The guard on the left still owns a descriptor here. The lock on "a" coming free proves that
    // it was closed, and the lock on "b" staying held proves that the incoming one was taken over
    // open.
    file = std::move(other);
    EXPECT_TRUE(Lockable(a));
    EXPECT_FALSE(Lockable(b));
    EXPECT_EQ(file.Close(), 0);
    EXPECT_FALSE(file.IsOpen());
    // The explicit Close() ends the lock at once, before any destructor runs.
    EXPECT_TRUE(Lockable(b));

    // A failed Open() moved in keeps its errno.
    file = TPosixFile::Open(Path("nowhere/x"), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(file.Error(), ENOENT);
}

TEST_F(TPosixFileTest, ReleaseHandsTheDescriptorOver)
{
    const QByteArray path = Path("released");
    ASSERT_TRUE(WriteNewFile(path, "x", 0644).Ok());
    int fd = -1;
    {
        TPosixFile file = TPosixFile::Open(path, O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(file.Lock(LOCK_EX | LOCK_NB), 0);
        // After Release() the caller owns the bare number, and the guard's destructor must leave
        // it open.
        fd = file.Release();
        EXPECT_FALSE(file.IsOpen());
    }
    // The lock outlives the guard's block, so the descriptor is still open although no guard holds
    // it.
    EXPECT_FALSE(Lockable(path));
    // A guard made from a bare descriptor takes it over, which ends the gap in ownership since
    // Release().
    const TPosixFile adopted(fd);
    EXPECT_EQ(adopted.Get(), fd);
    // LOCK_UN gives up the lock with the descriptor still open, so the file becomes lockable while
    // this guard is alive.
    EXPECT_EQ(adopted.Lock(LOCK_UN), 0);
    EXPECT_TRUE(Lockable(path));
}

TEST_F(TPosixFileTest, LockWithoutWaitingReportsEwouldblock)
{
    const QByteArray path = Path("busy");
    ASSERT_TRUE(WriteNewFile(path, "x", 0644).Ok());
    const TPosixFile holder = TPosixFile::Open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(holder.Lock(LOCK_EX | LOCK_NB), 0);
    const TPosixFile other = TPosixFile::Open(path, O_RDONLY | O_CLOEXEC);
    // Both guards live in the same thread, so without LOCK_NB this call would wait forever for a
    // lock that its own caller holds.
    EXPECT_EQ(other.Lock(LOCK_EX | LOCK_NB), EWOULDBLOCK);
    // An exclusive lock also shuts out shared ones, so asking for less doesn't help.
    EXPECT_EQ(other.Lock(LOCK_SH | LOCK_NB), EWOULDBLOCK);
    // A default-made guard has no descriptor, and locking it reports EBADF like any other failed
    // call.
    EXPECT_EQ(TPosixFile().Lock(LOCK_EX | LOCK_NB), EBADF);
}

}  // namespace
