// quillon-passwd: sets or resets the administrator password of a Quillon
// configuration file, while that Quillon is not running.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "auth/TBCrypt.h"
#include "config/TConfigJson.h"
#include "config/TSingleInstance.h"
#include "context/TGlobal.h"

namespace {

constexpr int kPasswordCost = 10;

termios savedTerminal{};
bool echoOff = false;

void Print(std::FILE* pStream, const QString& pText, bool pNewLine = true)
{
    std::fputs((pNewLine ? pText + u'\n' : pText).toUtf8().constData(), pStream);
    std::fflush(pStream);
}

void RestoreEcho()
{
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoOff = false;
    }
}

// Ctrl+C at the prompt must not leave the terminal without echo.
void OnInterrupt(int)
{
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    }
    ::_exit(130);
}

// One line of standard input without its line end; false at the end of input.
bool ReadLine(QByteArray& pLine)
{
    pLine.clear();
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        pLine.append(static_cast<char>(c));
    }
    if (pLine.endsWith('\r')) {
        pLine.chop(1);
    }
    return c != EOF || !pLine.isEmpty();
}

bool ReadHidden(const QString& pPrompt, QByteArray& pLine)
{
    Print(stderr, pPrompt, false);
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    const bool read = ReadLine(pLine);
    RestoreEcho();
    return read;
}

// The password: typed twice without echo on a terminal, else the first line
// of standard input. Empty when none was given or the two differ (pError says so).
QString ReadPassword(QString& pError)
{
    QByteArray first;
    if (!::isatty(STDIN_FILENO)) {
        if (!ReadLine(first) || first.isEmpty()) {
            pError = QStringLiteral("Nenhuma senha recebida na entrada padrão; a senha não pode ser vazia.");
            return QString();
        }
        return QString::fromUtf8(first);
    }
    std::signal(SIGINT, OnInterrupt);
    QByteArray second;
    if (!ReadHidden(QStringLiteral("Nova senha do administrador: "), first) || first.isEmpty()) {
        pError = QStringLiteral("A senha não pode ser vazia.");
        return QString();
    }
    if (!ReadHidden(QStringLiteral("Repita a nova senha: "), second) || second != first) {
        first.fill('\0');
        second.fill('\0');
        pError = QStringLiteral("As senhas não conferem.");
        return QString();
    }
    const QString password = QString::fromUtf8(first);
    first.fill('\0');
    second.fill('\0');
    return password;
}

// The executables that use pConfigFile: the files of its folder whose
// configuration name (as the program start derives it) is that file; without
// one, the name the executable would have without the extension.
QStringList ExecutablesFor(const QString& pConfigFile)
{
    const QFileInfo config(pConfigFile);
    QStringList executables;
    const QFileInfoList files = config.absoluteDir().entryInfoList(QDir::Files);
    for (const QFileInfo& file : files) {
        if (file.isExecutable()
            && TGlobal::ChangeFileExt(file.absoluteFilePath(), QStringLiteral(".json")) == config.absoluteFilePath()) {
            executables.append(file.absoluteFilePath());
        }
    }
    if (executables.isEmpty()) {
        executables.append(config.absolutePath() + u'/' + config.completeBaseName());
    }
    return executables;
}

}  // namespace

// Whether a copy that runs as the configuration file's owner holds
// pLockName in that user's lock folders. Run by root for the service's user,
// this program's own lock folder is another one, and would find nothing.
static bool HeldInTheOwnersFolders(const QString& pFileName, const QString& pLockName)
{
    struct stat info
    {};
    if (::stat(QFile::encodeName(pFileName).constData(), &info) != 0 || info.st_uid == ::geteuid()) {
        return false;
    }
    const QString uid = QString::number(info.st_uid);
    const QStringList folders = {QDir::tempPath() + QStringLiteral("/quillon-") + uid,
                                 QStringLiteral("/tmp/quillon-") + uid,
                                 QStringLiteral("/run/user/") + uid};
    for (const QString& folder : folders) {
        const QByteArray path = QFile::encodeName(folder + u'/' + pLockName);
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (held) {
            return true;
        }
    }
    return false;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillon-passwd"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLON_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Define ou redefine a senha do administrador (hash bcrypt) no arquivo de configuração do Quillon.\n"
        "No terminal, a senha é digitada duas vezes sem eco; de outra forma, é a primeira linha da entrada.\n"
        "O Quillon que usa o arquivo não pode estar em execução."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption isSetOption(
        QStringLiteral("is-set"), QStringLiteral("Não altera nada: termina com 0 se há senha definida, 1 se não há."));
    parser.addOption(isSetOption);
    parser.addPositionalArgument(QStringLiteral("configuracao"), QStringLiteral("O arquivo quillon.json."));
    if (!parser.parse(QCoreApplication::arguments())) {
        Print(stderr, parser.errorText());
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }
    if (parser.positionalArguments().size() != 1) {
        Print(stderr, QStringLiteral("Uso: quillon-passwd [--is-set] <arquivo de configuração>"));
        return 2;
    }

    const QString fileName = QFileInfo(parser.positionalArguments().first()).absoluteFilePath();
    // Loading a missing file would write a new one with the defaults.
    if (!QFileInfo(fileName).isFile()) {
        Print(stderr, QStringLiteral("Arquivo de configuração não encontrado: %1").arg(fileName));
        return 1;
    }
    try {
        TConfigJson config(fileName);
        if (parser.isSet(isSetOption)) {
            return config.Snapshot()->adminPassword.isEmpty() ? 1 : 0;
        }

        // Held until the file is written: Quillon cannot start on it meanwhile.
        // The lock of the file itself finds a copy whatever port it was
        // started with; the locks of the port find one started on it.
        std::vector<std::unique_ptr<TSingleInstance>> locks;
        const auto take = [&locks, &fileName](const QString& pName, const QString& pRunning) {
            auto lock = std::make_unique<TSingleInstance>(pName);
            switch (lock->Acquire()) {
            case TSingleInstance::TState::AlreadyRunning:
                Print(stderr,
                      QStringLiteral("O Quillon que usa %1 está em execução (%2). Finalize o Quillon "
                                     "antes de alterar a senha.")
                          .arg(fileName, pRunning));
                return false;
            case TSingleInstance::TState::Unavailable:
                Print(stderr,
                      QStringLiteral("Não foi possível verificar se o Quillon que usa %1 está em execução: %2")
                          .arg(fileName, lock->error()));
                return false;
            case TSingleInstance::TState::Acquired:
                break;
            }
            locks.push_back(std::move(lock));
            return true;
        };
        if (HeldInTheOwnersFolders(fileName, TSingleInstance::ConfigNameFor(fileName))) {
            Print(stderr,
                  QStringLiteral("O Quillon que usa %1 está em execução (%2). Finalize o Quillon "
                                 "antes de alterar a senha.")
                      .arg(fileName, QFileInfo(fileName).fileName()));
            return 1;
        }
        if (!take(TSingleInstance::ConfigNameFor(fileName), QFileInfo(fileName).fileName())) {
            return 1;
        }
        for (const QString& executable : ExecutablesFor(fileName)) {
            if (!take(TSingleInstance::NameFor(executable, config.Snapshot()->tcpServer.port),
                      QFileInfo(executable).fileName())) {
                return 1;
            }
        }

        QString error;
        const QString password = ReadPassword(error);
        if (password.isEmpty()) {
            Print(stderr, error);
            return 1;
        }
        // Read again: the file may have changed while the password was typed.
        TConfigJson current(fileName);
        TConfigValues values = *current.Snapshot();
        values.adminPassword = TBCrypt::HashPassword(password, kPasswordCost);
        current.Publish(values);
        // The save puts a new file in place, owned by whoever saves it: run by
        // root for the service's user, the file must stay that user's.
        struct stat before
        {};
        const QByteArray path = QFile::encodeName(fileName);
        const bool known = ::stat(path.constData(), &before) == 0;
        current.Save();
        if (known && ::geteuid() == 0 && (before.st_uid != 0 || before.st_gid != 0)
            && ::chown(path.constData(), before.st_uid, before.st_gid) != 0) {
            Print(stderr,
                  QStringLiteral("Não foi possível devolver %1 ao seu dono: %2")
                      .arg(fileName, QString::fromLocal8Bit(std::strerror(errno))));
            return 1;
        }
        Print(stdout, QStringLiteral("Senha do administrador alterada em %1").arg(fileName));
        return 0;
    } catch (const EConfigError& error) {
        Print(stderr, error.Message());
    } catch (const std::exception& error) {
        Print(stderr, QString::fromLocal8Bit(error.what()));
    }
    return 1;
}
