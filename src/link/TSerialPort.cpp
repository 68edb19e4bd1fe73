#include "TSerialPort.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>

#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::mutex folderLock;
QString lockFolder = QStringLiteral("/run/lock");

QString SystemText(int pErrno)
{
    return QString::fromLocal8Bit(std::strerror(pErrno));
}

// The pid a lock file holds; 0 when there is none or it cannot be read.
pid_t LockFilePid(const QByteArray& pPath)
{
    const int fd = ::open(pPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[64];
    ssize_t n = 0;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 ? TSerialPort::LockPidOf(QByteArray(text, qsizetype(n))) : 0;
}

bool Alive(pid_t pPid)
{
    return ::kill(pPid, 0) == 0 || errno == EPERM;
}

// The UUCP lock file of one device, removed when the line closes, and only
// while it still holds this process's pid: a lock another program took over
// is its own.
class TUucpLock final
{
public:
    explicit TUucpLock(QString pPath)
        : path(QFile::encodeName(pPath))
    {}
    ~TUucpLock()
    {
        if (LockFilePid(path) == ::getpid()) {
            ::unlink(path.constData());
        }
    }
    TUucpLock(const TUucpLock&) = delete;
    TUucpLock& operator=(const TUucpLock&) = delete;

private:
    QByteArray path;
};

// Removes the lock at pName left by pOwner, which has ended: moved aside
// first, so that a live lock another program wrote since its pid was read is
// not the one deleted; such a lock is put back.
void RemoveStaleLock(const QByteArray& pName, pid_t pOwner)
{
    const QByteArray aside = pName + ".stale" + QByteArray::number(::getpid());
    if (::rename(pName.constData(), aside.constData()) != 0) {
        return;
    }
    if (LockFilePid(aside) != pOwner) {
        [[maybe_unused]] const int restored = ::link(aside.constData(), pName.constData());
    }
    ::unlink(aside.constData());
}

// Takes the UUCP lock of pDevice: true with pLock holding it (or nothing
// when the folder cannot be written, or this process holds it already and
// the flock decides), false with pReason when another live program holds
// it.
bool TakeUucpLock(const QString& pDevice, std::shared_ptr<void>& pLock, QString& pReason)
{
    const QString folder = TSerialPort::LockFolder();
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0) {
        return true;
    }
    const QString path = folder + u'/' + TSerialPort::LockFileName(pDevice);
    const QByteArray name = QFile::encodeName(path);
    const pid_t self = ::getpid();
    const QByteArray content = QStringLiteral("%1\n").arg(self, 10).toLatin1();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Written whole under a name of its own, then linked: a reader never
        // sees a half-written lock.
        const QByteArray temporary = name + ".tmp" + QByteArray::number(self);
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            return true;
        }
        const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
        ::close(fd);
        const int linked = written ? ::link(temporary.constData(), name.constData()) : -1;
        const int linkError = errno;
        ::unlink(temporary.constData());
        if (linked == 0) {
            // Ours only if it still says so: a program that took it over as
            // stale in between holds it now.
            if (LockFilePid(name) == self) {
                pLock = std::make_shared<TUucpLock>(path);
                return true;
            }
            continue;
        }
        if (!written || linkError != EEXIST) {
            return true;
        }
        const pid_t owner = LockFilePid(name);
        if (owner == self) {
            return true;
        }
        if (owner > 0 && Alive(owner)) {
            pReason = QStringLiteral("em uso por outro programa (processo %1, %2)").arg(owner).arg(path);
            return false;
        }
        // A lock left by a program that ended (or unreadable): it goes.
        RemoveStaleLock(name, owner);
    }
    return true;
}

}  // namespace

pid_t TSerialPort::LockPidOf(const QByteArray& pContent)
{
    // Ten ASCII digits and a newline by the convention, leading spaces or
    // not; the binary int of old programs only when the four bytes do not
    // read as text.
    qsizetype at = 0;
    while (at < pContent.size() && pContent[at] == ' ') {
        ++at;
    }
    qsizetype digits = at;
    while (digits < pContent.size() && pContent[digits] >= '0' && pContent[digits] <= '9') {
        ++digits;
    }
    const QByteArray rest = pContent.mid(digits);
    if (digits > at && digits - at <= 10 && (rest.isEmpty() || rest == "\n")) {
        bool ok = false;
        const long pid = pContent.mid(at, digits - at).toLong(&ok);
        return ok && pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? pid_t(pid) : 0;
    }
    const bool text = std::all_of(
        pContent.cbegin(), pContent.cend(), [](char pByte) { return pByte == '\n' || (pByte >= ' ' && pByte <= '~'); });
    if (pContent.size() == sizeof(int) && !text) {
        int binary = 0;
        std::memcpy(&binary, pContent.constData(), sizeof binary);
        return binary > 0 ? pid_t(binary) : 0;
    }
    return 0;
}

QString TSerialPort::LockFolder()
{
    std::lock_guard guard(folderLock);
    return lockFolder;
}

void TSerialPort::SetLockFolder(const QString& pFolder)
{
    std::lock_guard guard(folderLock);
    lockFolder = pFolder;
}

QString TSerialPort::LockFileName(const QString& pDevice)
{
    QString target = QFileInfo(pDevice).canonicalFilePath();
    if (target.isEmpty()) {
        target = pDevice;
    }
    if (target.startsWith(QStringLiteral("/dev/"))) {
        target = target.mid(5);
    }
    return QStringLiteral("LCK..") + target.replace(u'/', u'_');
}

unsigned TSerialPort::SpeedOf(int pBaudRate)
{
    switch (pBaudRate) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return 0;
    }
}

QString TSerialPort::ReasonOf(int pErrno)
{
    switch (pErrno) {
    case ENOENT:
        return QStringLiteral("dispositivo não encontrado");
    case EACCES:
    case EPERM:
        return QStringLiteral("sem permissão (o usuário não está no grupo dialout)");
    case EBUSY:
    case EWOULDBLOCK:
        return QStringLiteral("em uso por outro programa");
    case ENXIO:
    case ENODEV:
    case EIO:
        return QStringLiteral("dispositivo desconectado");
    case ENOTTY:
        return QStringLiteral("não é uma porta serial");
    default:
        return SystemText(pErrno);
    }
}

bool TSerialPort::ApplySettings(const TLinkSettings& pSettings, termios& pTermios)
{
    const speed_t speed = SpeedOf(pSettings.baudRate);
    if (speed == 0) {
        return false;
    }
    ::cfmakeraw(&pTermios);
    pTermios.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    pTermios.c_cflag |= (pSettings.dataBits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
    if (pSettings.parity != TLinkSettings::TParity::None) {
        pTermios.c_cflag |= PARENB;
        pTermios.c_iflag |= INPCK;
        if (pSettings.parity == TLinkSettings::TParity::Odd) {
            pTermios.c_cflag |= PARODD;
        }
    }
    if (pSettings.stopBits == 2) {
        pTermios.c_cflag |= CSTOPB;
    }
    pTermios.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    if (pSettings.flowControl == TLinkSettings::TFlowControl::RtsCts) {
        pTermios.c_cflag |= CRTSCTS;
    } else if (pSettings.flowControl == TLinkSettings::TFlowControl::XonXoff) {
        pTermios.c_iflag |= IXON | IXOFF;
    }
    pTermios.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // A read returns as soon as one byte is there (the descriptor is
    // non-blocking anyway).
    pTermios.c_cc[VMIN] = 1;
    pTermios.c_cc[VTIME] = 0;
    ::cfsetispeed(&pTermios, speed);
    ::cfsetospeed(&pTermios, speed);
    return true;
}

TLinkRunner::TOpened TSerialPort::Open(const TLinkSettings& pSettings, QString& pReason)
{
    TLinkRunner::TOpened opened;
    const speed_t speed = SpeedOf(pSettings.baudRate);
    if (pSettings.device.isEmpty()) {
        pReason = QStringLiteral("nenhum dispositivo configurado");
        return opened;
    }
    if (speed == 0) {
        pReason = QStringLiteral("velocidade %1 não suportada").arg(pSettings.baudRate);
        return opened;
    }
    // The UUCP lock comes first: a line another program holds through it
    // (which may not flock) keeps its speed and framing untouched.
    std::shared_ptr<void> uucpLock;
    QString busy;
    if (!TakeUucpLock(pSettings.device, uucpLock, busy)) {
        pReason = busy;
        return opened;
    }
    const QByteArray path = QFile::encodeName(pSettings.device);
    // Non-blocking: an open that waits for carrier, a read or a write held by
    // flow control would keep a stop waiting.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        pReason = ReasonOf(errno);
        return opened;
    }
    auto fail = [&](const QString& pWhy) {
        ::close(fd);
        pReason = pWhy;
        return TLinkRunner::TOpened{};
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? ReasonOf(EBUSY) : ReasonOf(errno));
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        return fail(ReasonOf(errno));
    }
    ApplySettings(pSettings, settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return fail(ReasonOf(errno));
    }
    // What the line held before it was opened belongs to no transmission of
    // this link.
    ::tcflush(fd, TCIFLUSH);
    opened.context = std::make_shared<TTcpContext>(fd, pSettings.device, 0, TTcpContext::TKind::Tty);
    opened.keep = std::move(uucpLock);
    return opened;
}
