#include "config/TSingleInstance.h"

#include <cerrno>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether pFolder is a real folder (not a link to one) of this user's whose
// mode grants nothing in pForbidden; pError says why not.
bool OwnFolder(const QString& pFolder, mode_t pForbidden, QString& pError)
{
    struct stat info
    {};
    if (::lstat(QFile::encodeName(pFolder).constData(), &info) != 0) {
        pError = QStringLiteral("%1: %2").arg(pFolder, ErrnoText(errno));
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        pError = QStringLiteral("%1: é um link simbólico, não uma pasta").arg(pFolder);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        pError = QStringLiteral("%1: não é uma pasta").arg(pFolder);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        pError = QStringLiteral("%1: pertence a outro usuário (uid %2)").arg(pFolder).arg(info.st_uid);
        return false;
    }
    if ((info.st_mode & pForbidden) != 0) {
        pError = QStringLiteral("%1: outros usuários têm acesso à pasta (modo %2)")
                     .arg(pFolder, QString::number(info.st_mode & 07777, 8));
        return false;
    }
    return true;
}

// Anyone who can write to the folder can take the lock first, or remove the
// file and make another one.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

}  // namespace

TSingleInstance::TSingleInstance(const QString& pName, const QString& pFolder)
    : name_(pName)
    , folder_(pFolder)
{}

TSingleInstance::~TSingleInstance()
{
    Release();
}

QString TSingleInstance::NameFor(const QString& pExecutablePath, int pPort)
{
    return QStringLiteral("QuillonMutex_") + QFileInfo(pExecutablePath).fileName() + u'_' + QString::number(pPort);
}

QString TSingleInstance::ConfigNameFor(const QString& pConfigFile)
{
    // The path itself may be longer than a file name can be, and hold "/".
    const QByteArray path = QFile::encodeName(QFileInfo(pConfigFile).canonicalFilePath());
    return QStringLiteral("QuillonConfig_")
           + QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex());
}

QString TSingleInstance::LockFolder(QString& pError)
{
    // Cleaned first: lstat() follows a link named with a final "/".
    const QString runtime = QDir::cleanPath(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    QString ignored;
    if (!runtime.isEmpty() && OwnFolder(runtime, kOthersWrite, ignored)) {
        return runtime;
    }
    const QString folder =
        QDir::cleanPath(QDir::tempPath()) + QStringLiteral("/quillon-") + QString::number(::geteuid());
    // In the shared temporary folder another user may have made the name
    // first, as a folder or as a link: only our own, closed to all, will do.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        pError = QStringLiteral("%1: %2").arg(folder, ErrnoText(errno));
        return QString();
    }
    if (!OwnFolder(folder, 0077, pError)) {
        return QString();
    }
    return folder;
}

TSingleInstance::TState TSingleInstance::Acquire()
{
    if (held) {
        return TState::Acquired;
    }
    if (!file.IsOpen()) {
        const QString folder = folder_.isEmpty() ? LockFolder(error_) : QDir::cleanPath(folder_);
        if (folder.isEmpty() || (!folder_.isEmpty() && !OwnFolder(folder, kOthersWrite, error_))) {
            return TState::Unavailable;
        }
        fileName_ = folder + u'/' + name_;
        // No symbolic links, though no one else can have made one there.
        file = TPosixFile::Open(QFile::encodeName(fileName_), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
