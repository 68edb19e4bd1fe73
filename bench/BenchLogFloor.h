#pragma once

// The floor of one write to a newest-first log file, shared by the benchmarks
// that write logs: the system calls any safe writer of such a file makes.
#include <cstdlib>
#include <cstring>

#include <QByteArray>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace benchlogfloor {

// A template for QTemporaryDir in memory where a tmpfs exists, so that the
// disk's write-back of earlier iterations is not charged to whichever side
// runs next; empty (the system's temporary folder) otherwise.
inline QString ScratchFolder()
{
    return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm/quillon-bench-XXXXXX")
                                                              : QString();
}

inline void Check(bool pOk)
{
    if (!pOk) {
        std::abort();
    }
}

// Opens (creating) pPath for reading and writing, takes the exclusive lock and
// returns the size.
inline int OpenLocked(const QByteArray& pPath, off_t& pSize)
{
    const int fd = ::open(pPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat info
    {};
    Check(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0);
    pSize = info.st_size;
    return fd;
}

// Puts pLine (with its CR LF) in front of the file: open, lock, fstat; at
// pMaxSize or more the file moves to pBackup and a new one is opened; then one
// read of the whole file behind the line in pBuffer, one rewrite in place, close.
inline void RawLogWrite(
    const QByteArray& pPath, const QByteArray& pBackup, const QByteArray& pLine, qint64 pMaxSize, QByteArray& pBuffer)
{
    off_t size = 0;
    int fd = OpenLocked(pPath, size);
    if (pMaxSize > 0 && size >= pMaxSize) {
        Check(::rename(pPath.constData(), pBackup.constData()) == 0);
        ::close(fd);
        fd = OpenLocked(pPath, size);
    }
    const qsizetype head = pLine.size();
    if (pBuffer.size() < head + size) {
        pBuffer.resize(head + size);
    }
    std::memcpy(pBuffer.data(), pLine.constData(), size_t(head));
    Check(::pread(fd, pBuffer.data() + head, size_t(size), 0) == size);
    Check(::pwrite(fd, pBuffer.constData(), size_t(head + size), 0) == head + size);
    ::close(fd);
}

// RawLogWrite as a writer that a crash or a full disk cannot leave with a cut
// file does it: the same open, lock, fstat and read, then the content written
// to a new file beside it ("<name>.novo"), flushed and renamed over it.
inline void SafeLogWrite(
    const QByteArray& pPath, const QByteArray& pBackup, const QByteArray& pLine, qint64 pMaxSize, QByteArray& pBuffer)
{
    off_t size = 0;
    int fd = OpenLocked(pPath, size);
    if (pMaxSize > 0 && size >= pMaxSize) {
        Check(::rename(pPath.constData(), pBackup.constData()) == 0);
        ::close(fd);
        fd = OpenLocked(pPath, size);
    }
    const qsizetype head = pLine.size();
    if (pBuffer.size() < head + size) {
        pBuffer.resize(head + size);
    }
    std::memcpy(pBuffer.data(), pLine.constData(), size_t(head));
    Check(::pread(fd, pBuffer.data() + head, size_t(size), 0) == size);
    const QByteArray fresh = pPath + ".novo";
    const int out = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(out >= 0 && ::write(out, pBuffer.constData(), size_t(head + size)) == head + size);
    Check(::fsync(out) == 0 && ::rename(fresh.constData(), pPath.constData()) == 0);
    ::close(out);
    ::close(fd);
}

}  // namespace benchlogfloor
