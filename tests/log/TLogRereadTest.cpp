#include <functional>

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "log/TLog.h"

// The log writer keeps the bytes of its last write of a file and does not read
// the file again while the file shows that nobody has touched it since: the
// same inode, size, modification and change time. Whatever else touched it,
// the next write reads it again and keeps what the other program put there.

namespace {

QByteArray Read(const QString& pPath)
{
    QFile file(pPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct stat Stat(const QString& pPath)
{
    struct stat info
    {};
    EXPECT_EQ(::stat(pPath.toLocal8Bit().constData(), &info), 0);
    return info;
}

// Writes pBytes at pOffset of the file, in place (same inode).
void WriteInPlace(const QString& pPath, const QByteArray& pBytes, off_t pOffset, bool pTruncate = false)
{
    const int fd = ::open(pPath.toLocal8Bit().constData(), O_WRONLY | (pTruncate ? O_TRUNC : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, pBytes.constData(), size_t(pBytes.size()), pOffset), pBytes.size());
    ::close(fd);
}

// Sets both times of the file to those in pInfo.
void SetTimes(const QString& pPath, const struct stat& pInfo)
{
    const timespec times[2] = {pInfo.st_atim, pInfo.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, pPath.toLocal8Bit().constData(), times, 0), 0);
}

struct TRereadRow
{
    const char* name;
    // What another program does to the file after the log's first two lines,
    // given the file's path and its folder.
    std::function<void(const QString& pPath, const QString& pFolder)> touch;
    bool readAgain;
    // The file's bytes below the third line afterwards.
    QByteArray below;
};

constexpr char kTwoLines[] = "segunda\r\nprimeira\r\n";

class TLogRereadTest : public ::testing::TestWithParam<TRereadRow>
{};

TEST_P(TLogRereadTest, ReadsTheFileAgainOnlyWhenSomeoneTouchedIt)
{
    const TRereadRow& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("quillon.txt"));
    // DoWrite adds no time stamp: the bytes are known exactly.
    QString error;
    ASSERT_TRUE(TLog::DoWrite(path, QStringLiteral("primeira"), 0, error)) << error.toStdString();
    ASSERT_TRUE(TLog::DoWrite(path, QStringLiteral("segunda"), 0, error)) << error.toStdString();
    ASSERT_EQ(Read(path), QByteArray(kTwoLines));

    row.touch(path, dir.path());
    const qint64 reads = TLog::FileReads();
    ASSERT_TRUE(TLog::DoWrite(path, QStringLiteral("terceira"), 0, error)) << error.toStdString();

    EXPECT_EQ(TLog::FileReads() - reads, row.readAgain ? 1 : 0);
    EXPECT_EQ(Read(path), "terceira\r\n" + row.below);
    // The write after it had nothing new to read in any case.
    const qint64 readsAfter = TLog::FileReads();
    ASSERT_TRUE(TLog::DoWrite(path, QStringLiteral("quarta"), 0, error)) << error.toStdString();
    EXPECT_EQ(TLog::FileReads(), readsAfter);
    EXPECT_EQ(Read(path), "quarta\r\nterceira\r\n" + row.below);
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    TLogRereadTest,
    ::testing::Values(
        TRereadRow{.name = "Untouched",
                   .touch = [](const QString&, const QString&) {},
                   .readAgain = false,
                   .below = kTwoLines},
        TRereadRow{.name = "OnlyReadByAnother",
                   .touch = [](const QString& pPath, const QString&) { EXPECT_EQ(Read(pPath), kTwoLines); },
                   .readAgain = false,
                   .below = kTwoLines},
        TRereadRow{.name = "LineAddedAtTheEnd",
                   .touch =
                       [](const QString& pPath, const QString&) {
                           QFile file(pPath);
                           ASSERT_TRUE(file.open(QIODevice::Append));
                           file.write("outro\r\n");
                       },
                   .readAgain = true,
                   .below = "segunda\r\nprimeira\r\noutro\r\n"},
        TRereadRow{.name = "SameSizeOtherBytesNewModificationTime",
                   .touch =
                       [](const QString& pPath, const QString&) {
                           struct stat info = Stat(pPath);
                           info.st_mtim.tv_sec -= 3600;
                           WriteInPlace(pPath, "SEGUNDA", 0);
                           SetTimes(pPath, info);
                       },
                   .readAgain = true,
                   .below = "SEGUNDA\r\nprimeira\r\n"},
        // Only the change time tells: no program can set it.
        TRereadRow{.name = "SameSizeOtherBytesModificationTimeSetBack",
                   .touch =
                       [](const QString& pPath, const QString&) {
                           const struct stat info = Stat(pPath);
                           WriteInPlace(pPath, "PRIMEIRA", 9);
                           SetTimes(pPath, info);
                           EXPECT_EQ(Stat(pPath).st_mtim.tv_nsec, info.st_mtim.tv_nsec);
                       },
                   .readAgain = true,
                   .below = "segunda\r\nPRIMEIRA\r\n"},
        TRereadRow{.name = "EmptiedAndWrittenAgainInPlace",
                   .touch = [](const QString& pPath,
                               const QString&) { WriteInPlace(pPath, "segundo\r\nprimeiro\r\n", 0, true); },
                   .readAgain = true,
                   .below = "segundo\r\nprimeiro\r\n"},
        TRereadRow{.name = "ReplacedByAnotherFileOfTheSameSizeAndTimes",
                   .touch =
                       [](const QString& pPath, const QString& pFolder) {
                           const struct stat info = Stat(pPath);
                           const QString other = pFolder + QStringLiteral("/outro.txt");
                           QFile file(other);
                           ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                           file.write("SEGUNDA\r\nPRIMEIRA\r\n");
                           file.close();
                           SetTimes(other, info);
                           ASSERT_EQ(::rename(other.toLocal8Bit().constData(), pPath.toLocal8Bit().constData()), 0);
                       },
                   .readAgain = true,
                   .below = "SEGUNDA\r\nPRIMEIRA\r\n"},
        TRereadRow{.name = "Removed",
                   .touch = [](const QString& pPath,
                               const QString&) { ASSERT_EQ(::unlink(pPath.toLocal8Bit().constData()), 0); },
                   .readAgain = true,
                   .below = ""}),
    [](const ::testing::TestParamInfo<TRereadRow>& pInfo) { return std::string(pInfo.param.name); });

}  // namespace
