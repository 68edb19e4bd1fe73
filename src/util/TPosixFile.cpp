/*
 * Wraps POSIX descriptor calls in an owning guard that reports errno values as results, and builds
 * two whole operations on it: flushing a folder and writing a new file through to the disk. Moves,
 * Release and Close leave -1 behind in the guard they take the descriptor from, so it is not
 * closed twice. WriteAll and WriteAllAt share one loop, which tells them how far they have come.
 */
#include "util/TPosixFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

TPosixFile::TPosixFile(int pFd) noexcept
    : fd(pFd)
{}

TPosixFile::~TPosixFile()
{
    Close();
}

TPosixFile::TPosixFile(TPosixFile&& pOther) noexcept
    : fd(std::exchange(pOther.fd, -1))
    , error(std::exchange(pOther.error, 0))
{}

TPosixFile& TPosixFile::operator=(TPosixFile&& pOther) noexcept
{
    if (this != &pOther) {
        // The descriptor held so far is closed before it is overwritten; without the self-check, a
        // self-move would close the file being kept.
        Close();
        fd = std::exchange(pOther.fd, -1);
        error = std::exchange(pOther.error, 0);
    }
    return *this;
}

TPosixFile TPosixFile::Open(const QByteArray& pPath, int pFlags, mode_t pMode)
{
    int opened;
    do {
        opened = ::open(pPath.constData(), pFlags, pMode);
    } while (opened < 0 && errno == EINTR);
    TPosixFile file(opened);
    if (opened < 0) {
        // The guard's constructor makes no system call, so errno is still the one open left.
        file.error = errno;
    }
    return file;
}

TPosixFile TPosixFile::OpenFolder(const QByteArray& pPath)
{
    return Open(pPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int TPosixFile::Release()
{
    return std::exchange(fd, -1);
}

int TPosixFile::Close()
{
    if (fd < 0) {
        return 0;
    }
    // The member is -1 before close runs, so the destructor does not repeat even a failed close.
    const int result = ::close(std::exchange(fd, -1));
    return result != 0 && errno != EINTR ? errno : 0;
}

namespace {

// Calls pWrite(done) until pSize bytes are written, going on after partial
// writes and EINTR; a write that takes nothing means the device is full.
template <typename TWrite>
int WriteLoop(qsizetype pSize, TWrite pWrite)
{
    qsizetype done = 0;
    while (done < pSize) {
        // With 10 bytes to write and 4 taken, the next call offers the remaining 6. After EINTR,
        // done is unchanged and the same stretch is offered again.
        const ssize_t n = pWrite(done);
        if (n > 0) {
            done += n;
        } else if (n == 0) {
            return ENOSPC;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

int TPosixFile::WriteAll(QByteArrayView pBytes) const
{
    return WriteLoop(pBytes.size(), [&](qsizetype pDone) {
        return ::write(fd, pBytes.data() + pDone, size_t(pBytes.size() - pDone));
    });
}

int TPosixFile::WriteAllAt(QByteArrayView pBytes, off_t pOffset) const
{
    return WriteLoop(pBytes.size(), [&](qsizetype pDone) {
        return ::pwrite(fd, pBytes.data() + pDone, size_t(pBytes.size() - pDone), pOffset + pDone);
    });
}

int TPosixFile::Sync() const
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

int TPosixFile::Lock(int pOperation) const
{
    int result;
    do {
        result = ::flock(fd, pOperation);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

QString ErrnoText(int pErrno)
{
    return QString::fromLocal8Bit(std::strerror(pErrno));
}

int SyncFolder(const QByteArray& pFolder)
{
    const TPosixFile folder = TPosixFile::OpenFolder(pFolder);
    return folder.IsOpen() ? folder.Sync() : folder.Error();
}

bool FolderSyncUnsupported(int pErrno)
{
    return pErrno == EINVAL || pErrno == EBADF || pErrno == EISDIR || pErrno == EOPNOTSUPP || pErrno == EACCES;
}

TNewFileResult WriteNewFile(const QByteArray& pPath, QByteArrayView pBytes, mode_t pMode)
{
    using TStep = TNewFileResult::TStep;
    TPosixFile file = TPosixFile::Open(pPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, pMode);
    if (!file.IsOpen()) {
        return {file.Error(), TStep::Create};
    }
    if (const int error = file.WriteAll(pBytes); error != 0) {
        return {error, TStep::Write};
    }
    if (const int error = file.Sync(); error != 0) {
        return {error, TStep::Sync};
    }
    // Closed explicitly so that a close error reaches the caller; on the earlier returns the
    // destructor closes the file and drops that result.
    if (const int error = file.Close(); error != 0) {
        return {error, TStep::Close};
    }
    return {};
}
