#include "db/TFirebirdLock.h"

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

const QString TFirebirdLock::kDefaultFolder = QStringLiteral("/tmp/firebird");

namespace {

QString SystemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

bool TFirebirdLock::Usable(const QString& pFolder)
{
    const QByteArray path = QFile::encodeName(pFolder);
    struct stat info
    {};
    if (::lstat(path.constData(), &info) != 0) {
        // Not made yet: the engine makes it, and only root may make it where
        // it belongs to the system.
        return ::geteuid() == 0;
    }
    // The engine keeps its lock and shared-memory files there: a folder that
    // any user could have made or can write to is no place for them.
    if (!S_ISDIR(info.st_mode) || (info.st_mode & S_IWOTH) != 0) {
        return false;
    }
    const passwd* firebird = ::getpwnam("firebird");
    if (info.st_uid != 0 && (firebird == nullptr || info.st_uid != firebird->pw_uid)) {
        return false;
    }
    return ::geteuid() == 0 || ::access(path.constData(), W_OK | X_OK) == 0;
}

QString TFirebirdLock::PrivateFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        return QDir::cleanPath(runtime) + QStringLiteral("/quillon-firebird");
    }
    return QDir::cleanPath(QDir::tempPath()) + QStringLiteral("/quillon-firebird-") + QString::number(::geteuid());
}

QString TFirebirdLock::Arrange(QString& pError)
{
    if (!qEnvironmentVariableIsEmpty("FIREBIRD_LOCK") || Usable(kDefaultFolder)) {
        return QString();
    }
    const QString folder = PrivateFolder();
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        pError = QStringLiteral("%1: %2").arg(folder, SystemError());
        return QString();
    }
    // In a shared temporary folder the name may have been taken by someone
    // else: only a real folder of our own, closed to others, will do.
    struct stat info
    {};
    if (::lstat(path.constData(), &info) != 0) {
        pError = QStringLiteral("%1: %2").arg(folder, SystemError());
        return QString();
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        pError = QStringLiteral("%1: não é uma pasta deste usuário").arg(folder);
        return QString();
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        pError = QStringLiteral("%1: %2").arg(folder, SystemError());
        return QString();
    }
    ::setenv("FIREBIRD_LOCK", path.constData(), 1);
    return folder;
}
