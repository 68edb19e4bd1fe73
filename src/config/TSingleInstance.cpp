#include "config/TSingleInstance.h"

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    if (fd < 0) {
        const QByteArray path = QFile::encodeName(fileName_);
        // No symbolic links: the temporary folder is shared with every user.
        // Readable by all, so that another user's copy or tool still finds the
        // lock held (through a read-only descriptor).
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && (errno == EACCES || errno == EPERM)) {
            // Another user's lock file in a shared folder still excludes: a
            // read-only descriptor can hold the lock as well.
            fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd < 0) {
            error_ = QStringLiteral("%1: %2").arg(fileName_, QString::fromLocal8Bit(std::strerror(errno)));
            return TState::Unavailable;
        }
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        held = true;
        return TState::Acquired;
    }
    if (errno == EWOULDBLOCK) {
        return TState::AlreadyRunning;
    }
    error_ = QStringLiteral("%1: %2").arg(fileName_, QString::fromLocal8Bit(std::strerror(errno)));
    return TState::Unavailable;
}

void TSingleInstance::Release()
{
    if (fd >= 0) {
        // Closing the only descriptor of this open file description drops the lock.
        ::close(fd);
        fd = -1;
    }
    held = false;
}
