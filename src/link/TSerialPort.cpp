#include "TSerialPort.h"

#include <cerrno>
#include <csignal>
#include <cstring>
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

// The UUCP lock file of one device, removed when the line closes.
class TUucpLock final
{
public:
    explicit TUucpLock(QString pPath)
        : path(std::move(pPath))
    {}
    ~TUucpLock() { ::unlink(QFile::encodeName(path).constData()); }
    TUucpLock(const TUucpLock&) = delete;
    TUucpLock& operator=(const TUucpLock&) = delete;

private:
    QString path;
};

// The pid in a lock file (ten ASCII digits, or the binary int of old
// programs); 0 when it cannot be read.
pid_t LockOwner(const QByteArray& pPath)
{
    const int fd = ::open(pPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n == sizeof(int)) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        if (binary > 0) {
            return binary;
        }
    }
    return n > 0 ? pid_t(std::atol(text)) : 0;
}

// Takes the UUCP lock of pDevice: true with pLock holding it (or nothing
// when the folder cannot be written), false with pReason when another live
// program holds it.
bool TakeUucpLock(const QString& pDevice, std::shared_ptr<void>& pLock, QString& pReason)
{
    const QString folder = TSerialPort::LockFolder();
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0) {
        return true;
    }
    const QString path = folder + u'/' + TSerialPort::LockFileName(pDevice);
    const QByteArray name = QFile::encodeName(path);
    const QByteArray content = QStringLiteral("%1\n").arg(::getpid(), 10).toLatin1();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Written whole under a name of its own, then linked: a reader never
        // sees a half-written lock.
        const QByteArray temporary = name + ".tmp" + QByteArray::number(::getpid());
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
            pLock = std::make_shared<TUucpLock>(path);
            return true;
        }
        if (!written || linkError != EEXIST) {
            return true;
        }
        const pid_t owner = LockOwner(name);
        if (owner > 0 && owner != ::getpid() && (::kill(owner, 0) == 0 || errno == EPERM)) {
            pReason = QStringLiteral("em uso por outro programa (processo %1, %2)").arg(owner).arg(path);
            return false;
        }
        // A lock left by a program that ended: it goes.
        ::unlink(name.constData());
    }
    return true;
}

}  // namespace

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
    std::shared_ptr<void> uucpLock;
    QString busy;
    if (!TakeUucpLock(pSettings.device, uucpLock, busy)) {
        return fail(busy);
    }
    // What the line held before it was opened belongs to no transmission of
    // this link.
    ::tcflush(fd, TCIFLUSH);
    opened.context = std::make_shared<TTcpContext>(fd, pSettings.device, 0, TTcpContext::TKind::Tty);
    opened.keep = std::move(uucpLock);
    return opened;
}
