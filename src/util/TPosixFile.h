#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <sys/types.h>

// One open file descriptor, closed when its owner goes (closing also drops a
// flock() taken through it). Move-only, so a descriptor has exactly one owner;
// used by one thread at a time. Nothing throws: every call gives 0 or the
// errno of the system call that failed, and a failed Open() leaves an empty
// guard holding its errno.
class TPosixFile final
{
public:
    TPosixFile() = default;
    explicit TPosixFile(int pFd) noexcept;
    ~TPosixFile();
    TPosixFile(TPosixFile&& pOther) noexcept;
    TPosixFile& operator=(TPosixFile&& pOther) noexcept;
    TPosixFile(const TPosixFile&) = delete;
    TPosixFile& operator=(const TPosixFile&) = delete;

    // open(2), again when a signal interrupts it.
    static TPosixFile Open(const QByteArray& pPath, int pFlags, mode_t pMode = 0);
    // A folder opened only to be flushed.
    static TPosixFile OpenFolder(const QByteArray& pPath);

    bool IsOpen() const { return fd >= 0; }
    int Get() const { return fd; }
    // The errno of the Open() that gave this empty guard; 0 otherwise.
    int Error() const { return error; }

    // Hands the descriptor over: the guard no longer closes it.
    int Release();
    // close(2) now. EINTR counts as closed: Linux frees the descriptor before
    // it reports the signal, and closing again could hit another thread's file.
    int Close();

    // Writes every byte at the file position, going on after partial writes and
    // signals; a write that takes nothing is ENOSPC.
    int WriteAll(QByteArrayView pBytes) const;
    // The same from pOffset on, without moving the file position.
    int WriteAllAt(QByteArrayView pBytes, off_t pOffset) const;
    // fsync(2): data and size on the disk.
    int Sync() const;
    // flock(2) with pOperation, again when a signal interrupts it.
    int Lock(int pOperation) const;

private:
    int fd = -1;
    int error = 0;
};

// The system's text for an errno value.
QString ErrnoText(int pErrno);

// Flushes a folder's entries (a name just made, renamed or removed) to the
// disk: 0, or the errno of opening the folder or of fsync(2).
int SyncFolder(const QByteArray& pFolder);

// Whether an errno of SyncFolder() is a folder that cannot be flushed at all:
// a file system without fsync(2) on folders (EINVAL, EBADF, EISDIR,
// EOPNOTSUPP, which is ENOTSUP on Linux: some shares and FUSE file systems),
// or a folder that may be written but not opened for reading (EACCES). Its
// entries are then as safe as that file system keeps them. Any other errno
// (EIO, ENOSPC, ...) is a flush that failed.
bool FolderSyncUnsupported(int pErrno);

// What WriteNewFile() did: 0, or the errno and the step that failed.
struct TNewFileResult
{
    enum class TStep
    {
        None,
        Create,
        Write,
        Sync,
        Close,
    };

    int error = 0;
    TStep step = TStep::None;

    bool Ok() const { return error == 0; }
};

// Creates pPath exclusively (O_EXCL: an existing file or link is refused with
// EEXIST and left alone), writes pBytes, flushes them to the disk and closes
// the file. A file made but not filled stays for the caller to remove or keep.
TNewFileResult WriteNewFile(const QByteArray& pPath, QByteArrayView pBytes, mode_t pMode);
