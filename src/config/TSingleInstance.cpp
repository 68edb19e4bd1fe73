#include "config/TSingleInstance.h"

#include <cerrno>

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>

TSingleInstance::TSingleInstance(const QString& pName, const QString& pFolder)
    : name_(pName)
    , fileName_((pFolder.isEmpty() ? RuntimeFolder() : pFolder) + u'/' + pName)
{}

TSingleInstance::~TSingleInstance()
{
    Release();
}

QString TSingleInstance::NameFor(const QString& pExecutablePath, int pPort)
{
    return QStringLiteral("QuillonMutex_") + QFileInfo(pExecutablePath).fileName() + u'_' + QString::number(pPort);
}

QString TSingleInstance::RuntimeFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        return QDir::cleanPath(runtime);
    }
    return QDir::cleanPath(QDir::tempPath());
}

TSingleInstance::TState TSingleInstance::Acquire()
{
    if (held) {
        return TState::Acquired;
    }
    if (!file.IsOpen()) {
        const QByteArray path = QFile::encodeName(fileName_);
        // No symbolic links: the temporary folder is shared with every user.
        // Readable by all, so that another user's copy or tool still finds the
        // lock held (through a read-only descriptor).
        file = TPosixFile::Open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (!file.IsOpen() && (file.Error() == EACCES || file.Error() == EPERM)) {
            // Another user's lock file in a shared folder still excludes: a
            // read-only descriptor can hold the lock as well.
            file = TPosixFile::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (!file.IsOpen()) {
            error_ = QStringLiteral("%1: %2").arg(fileName_, ErrnoText(file.Error()));
            return TState::Unavailable;
        }
    }
    const int result = file.Lock(LOCK_EX | LOCK_NB);
    if (result == 0) {
        held = true;
        return TState::Acquired;
    }
    if (result == EWOULDBLOCK) {
        return TState::AlreadyRunning;
    }
    error_ = QStringLiteral("%1: %2").arg(fileName_, ErrnoText(result));
    return TState::Unavailable;
}

void TSingleInstance::Release()
{
    // Closing the only descriptor of this open file description drops the lock.
    file.Close();
    held = false;
}
