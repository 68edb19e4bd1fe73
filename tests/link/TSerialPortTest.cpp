#include <csignal>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "SerialTestSupport.h"
#include "link/TSerialPort.h"

// The serial port on real pseudo-terminals: the framing as the terminal
// holds it, raw, the locks against a second program, and the reasons in
// words of a device that cannot be opened.

namespace {

using namespace Qt::Literals::StringLiterals;

class TSerialPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!serialtest::SocatAvailable()) {
            GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
        }
        ASSERT_TRUE(scratch.isValid());
        lockFolder = TSerialPort::LockFolder();
        TSerialPort::SetLockFolder(scratch.path());
        line = std::make_unique<serialtest::TSocatPair>(scratch.filePath(u"quillon-end"_s),
                                                        scratch.filePath(u"analyzer-end"_s));
        QString error;
        ASSERT_TRUE(line->Start(error)) << error.toStdString();
        settings.mode = TLinkSettings::TMode::Serial;
        settings.device = line->quillonEnd;
    }
    void TearDown() override
    {
        line.reset();
        if (!lockFolder.isEmpty()) {
            TSerialPort::SetLockFolder(lockFolder);
        }
    }

    // The terminal's settings, read through a descriptor of the test's own.
    termios SettingsOf(const QString& pPath)
    {
        termios read{};
        const int fd = open(QFile::encodeName(pPath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(tcgetattr(fd, &read), 0);
        close(fd);
        return read;
    }
    // The line set to pSpeed by another program.
    void SetSpeed(const QString& pPath, speed_t pSpeed)
    {
        const int fd = open(QFile::encodeName(pPath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios set{};
        ASSERT_EQ(tcgetattr(fd, &set), 0);
        cfsetispeed(&set, pSpeed);
        cfsetospeed(&set, pSpeed);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &set), 0);
        close(fd);
    }
    QString LockPath() const { return scratch.filePath(TSerialPort::LockFileName(line->quillonEnd)); }

    QTemporaryDir scratch;
    QString lockFolder;
    std::unique_ptr<serialtest::TSocatPair> line;
    TLinkSettings settings;
};

TEST_F(TSerialPortTest, TheFramingIsSetAndTheLineIsRaw)
{
    const struct
    {
        const char* name;
        int baudRate;
        int dataBits;
        TLinkSettings::TParity parity;
        int stopBits;
        TLinkSettings::TFlowControl flow;
        speed_t speed;
        QString framing;
    } rows[] = {
        {"8N1 at 9600", 9600, 8, TLinkSettings::TParity::None, 1, TLinkSettings::TFlowControl::None, B9600, u"8N1"_s},
        {"7E1 at 1200", 1200, 7, TLinkSettings::TParity::Even, 1, TLinkSettings::TFlowControl::None, B1200, u"7E1"_s},
        {"8O2 at 115200 with RTS/CTS",
         115200,
         8,
         TLinkSettings::TParity::Odd,
         2,
         TLinkSettings::TFlowControl::RtsCts,
         B115200,
         u"8O2"_s},
        {"7N2 at 19200 with XON/XOFF",
         19200,
         7,
         TLinkSettings::TParity::None,
         2,
         TLinkSettings::TFlowControl::XonXoff,
         B19200,
         u"7N2"_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        settings.baudRate = row.baudRate;
        settings.dataBits = row.dataBits;
        settings.parity = row.parity;
        settings.stopBits = row.stopBits;
        settings.flowControl = row.flow;
        EXPECT_EQ(settings.FramingText(), row.framing);
        QString reason;
        TLinkRunner::TOpened opened = TSerialPort::Open(settings, reason);
        ASSERT_TRUE(opened.context) << reason.toStdString();
        EXPECT_EQ(opened.context->Kind(), TTcpContext::TKind::Tty);
        EXPECT_EQ(opened.context->PeerName(), line->quillonEnd);
        // What Quillon asks of the line.
        termios asked{};
        ASSERT_TRUE(TSerialPort::ApplySettings(settings, asked));
        EXPECT_EQ(asked.c_cflag & CSIZE, tcflag_t(row.dataBits == 7 ? CS7 : CS8));
        EXPECT_EQ((asked.c_cflag & PARENB) != 0, row.parity != TLinkSettings::TParity::None);
        EXPECT_EQ((asked.c_cflag & PARODD) != 0, row.parity == TLinkSettings::TParity::Odd);
        EXPECT_EQ((asked.c_iflag & INPCK) != 0, row.parity != TLinkSettings::TParity::None);
        EXPECT_EQ(cfgetospeed(&asked), row.speed);
        // What the terminal holds; a pseudo-terminal keeps 8 data bits and
        // no parity whatever it is asked, the rest as asked.
        const termios set = SettingsOf(line->quillonEnd);
        EXPECT_EQ(cfgetispeed(&set), row.speed);
        EXPECT_EQ(cfgetospeed(&set), row.speed);
        EXPECT_EQ((set.c_cflag & CSTOPB) != 0, row.stopBits == 2);
        EXPECT_EQ((set.c_cflag & CRTSCTS) != 0, row.flow == TLinkSettings::TFlowControl::RtsCts);
        EXPECT_EQ((set.c_iflag & IXON) != 0, row.flow == TLinkSettings::TFlowControl::XonXoff);
        EXPECT_NE(set.c_cflag & CLOCAL, 0u);
        EXPECT_NE(set.c_cflag & CREAD, 0u);
        EXPECT_EQ(set.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(set.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(set.c_oflag & OPOST, 0u);
        // Every byte as it came, CR and NUL and high bytes included.
        const int analyzer = serialtest::OpenAnalyzerEnd(line->analyzerEnd);
        ASSERT_GE(analyzer, 0);
        const QByteArray bytes("\x05\x02"
                               "1H|\r\x03"
                               "AB\r\n\x00\xE7",
                               12);
        serialtest::TtySend(analyzer, bytes);
        QByteArray got;
        while (got.size() < bytes.size() && opened.context->WaitForBytes(5000) > 0) {
            got += opened.context->ReadBytes(opened.context->BytesBuffered());
        }
        EXPECT_EQ(got, bytes);
        opened.context->Write(QByteArrayView("\x06\r\n", 3));
        EXPECT_EQ(serialtest::TtyReadExactly(analyzer, 3), QByteArray("\x06\r\n"));
        close(analyzer);
    }
}

TEST_F(TSerialPortTest, ASecondProgramFindsTheLineTakenAndTheLockGoesWithIt)
{
    EXPECT_TRUE(TSerialPort::LockFileName(line->quillonEnd).startsWith(u"LCK..pts_"_s));
    EXPECT_EQ(TSerialPort::LockFileName(u"/dev/ttyUSB0-not-here"_s), u"LCK..ttyUSB0-not-here"_s);
    QString reason;
    {
        TLinkRunner::TOpened opened = TSerialPort::Open(settings, reason);
        ASSERT_TRUE(opened.context) << reason.toStdString();
        QFile lock(LockPath());
        ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
        const QByteArray pid = lock.readAll();
        EXPECT_EQ(pid.size(), 11);
        EXPECT_EQ(pid, QByteArray::number(getpid()).rightJustified(10, ' ') + '\n');
        // flock: refused while the first is open.
        EXPECT_FALSE(TSerialPort::Open(settings, reason).context);
        EXPECT_EQ(reason, u"em uso por outro programa"_s);
        // ...and leaves the first one's lock file as it was.
        QFile still(LockPath());
        ASSERT_TRUE(still.open(QIODevice::ReadOnly));
        EXPECT_EQ(still.readAll(), pid);
        opened.context->CloseSocket();
    }
    EXPECT_FALSE(QFile::exists(LockPath()));
    TLinkRunner::TOpened again = TSerialPort::Open(settings, reason);
    EXPECT_TRUE(again.context) << reason.toStdString();
}

TEST_F(TSerialPortTest, AStaleLockIsTakenOverAndALiveOneRefuses)
{
    // A pid that has ended: the child's, once reaped.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const auto padded = [](pid_t pPid) { return QByteArray::number(pPid).rightJustified(10, ' ') + '\n'; };
    const auto binary = [](int pPid) { return QByteArray(reinterpret_cast<const char*>(&pPid), sizeof pPid); };
    const struct
    {
        const char* name;
        QByteArray content;
        bool taken;
        // The speed the line holds after the attempt: the other program's
        // 4800 while it holds the lock.
        speed_t speed;
    } rows[] = {
        {"owner ended", padded(child), true, B9600},
        {"owner alive (init)", padded(1), false, B4800},
        {"owner alive, four ASCII bytes", "  1\n", false, B4800},
        {"owner alive, ASCII without newline", "1", false, B4800},
        {"owner alive, binary int of an old program", binary(1), false, B4800},
        {"owner ended, binary int", binary(child), true, B9600},
        {"not a pid", "garbage\n", true, B9600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            QFile lock(LockPath());
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
            lock.write(row.content);
        }
        SetSpeed(line->quillonEnd, B4800);
        settings.baudRate = 9600;
        QString reason;
        TLinkRunner::TOpened opened = TSerialPort::Open(settings, reason);
        EXPECT_EQ(bool(opened.context), row.taken) << reason.toStdString();
        const termios held = SettingsOf(line->quillonEnd);
        EXPECT_EQ(cfgetospeed(&held), row.speed);
        QFile lock(LockPath());
        ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
        if (row.taken) {
            EXPECT_EQ(lock.readAll(), padded(getpid()));
        } else {
            EXPECT_EQ(reason, u"em uso por outro programa (processo 1, %1)"_s.arg(LockPath()));
            EXPECT_EQ(lock.readAll(), row.content);
            QFile::remove(LockPath());
        }
        // Nothing left beside the lock.
        EXPECT_EQ(QDir(scratch.path()).entryList({u"LCK..*"_s}, QDir::Files).size(), row.taken ? 1 : 0);
    }
}

// A lock another program took over while the line was open is its own: the
// close leaves it.
TEST_F(TSerialPortTest, TheCloseRemovesOnlyALockThatIsStillOurs)
{
    QString reason;
    {
        TLinkRunner::TOpened opened = TSerialPort::Open(settings, reason);
        ASSERT_TRUE(opened.context) << reason.toStdString();
        QFile lock(LockPath());
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write("         1\n");
        lock.close();
        opened.context->CloseSocket();
    }
    QFile lock(LockPath());
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    EXPECT_EQ(lock.readAll(), "         1\n");
}

// A test process that dies without its destructors (killed, aborted) takes
// its socat with it.
TEST(TSocatPairTest, SocatEndsWithTheTestProcess)
{
    if (!serialtest::SocatAvailable()) {
        GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
    }
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        serialtest::TSocatPair line(scratch.filePath(u"a"_s), scratch.filePath(u"b"_s));
        QString error;
        const pid_t socat = line.Start(error) ? line.Pid() : -1;
        [[maybe_unused]] const auto written = write(report[1], &socat, sizeof socat);
        raise(SIGKILL);
    }
    close(report[1]);
    pid_t socat = -1;
    pollfd entry{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 30000), 1);
    ASSERT_EQ(read(report[0], &socat, sizeof socat), ssize_t(sizeof socat));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(test, &status, 0), test);
    ASSERT_GT(socat, 0);
    // Gone, or a zombie waiting for whoever adopted it.
    const auto gone = [socat] {
        if (kill(socat, 0) != 0) {
            return true;
        }
        QFile stat(u"/proc/%1/stat"_s.arg(socat));
        if (!stat.open(QIODevice::ReadOnly)) {
            return true;
        }
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        return close > 0 && text.mid(close + 2, 1) == "Z";
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone() && std::chrono::steady_clock::now() < end) {
        poll(nullptr, 0, 5);
    }
    const bool ended = gone();
    if (!ended) {
        kill(socat, SIGTERM);
    }
    EXPECT_TRUE(ended) << "socat " << socat << " outlived the test process";
}

TEST(TSerialPortLockTest, ThePidOfALockFile)
{
    const auto binary = [](int pPid) { return QByteArray(reinterpret_cast<const char*>(&pPid), sizeof pPid); };
    const struct
    {
        const char* name;
        QByteArray content;
        pid_t pid;
    } rows[] = {
        {"ten characters and a newline", "      4242\n", 4242},
        {"ten digits", "4294967\n", 4294967},
        {"four ASCII bytes", "123\n", 123},
        {"four ASCII bytes with a space", "  7\n", 7},
        {"no newline", "99", 99},
        {"no padding", "31337\n", 31337},
        {"binary int", binary(4242), 4242},
        {"binary int that is not text", binary(0x00313233), 0x00313233},
        {"binary zero", binary(0), 0},
        {"binary negative", binary(-5), 0},
        {"empty", "", 0},
        {"spaces only", "          \n", 0},
        {"zero", "         0\n", 0},
        {"letters", "abc\n", 0},
        {"trailing text", "123 abc\n", 0},
        {"eleven digits", "12345678901\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TSerialPort::LockPidOf(row.content), row.pid);
    }
}

TEST(TSerialPortReasonTest, ReasonsInWords)
{
    TLinkSettings settings;
    QString reason;
    settings.device = u"/nonexistent/ttyUSB0"_s;
    EXPECT_FALSE(TSerialPort::Open(settings, reason).context);
    EXPECT_EQ(reason, u"dispositivo não encontrado"_s);
    settings.device = QString();
    EXPECT_FALSE(TSerialPort::Open(settings, reason).context);
    EXPECT_EQ(reason, u"nenhum dispositivo configurado"_s);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    settings.device = folder.filePath(u"plain-file"_s);
    QFile file(settings.device);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(TSerialPort::Open(settings, reason).context);
    EXPECT_EQ(reason, u"não é uma porta serial"_s);
    EXPECT_EQ(TSerialPort::ReasonOf(EACCES), u"sem permissão (o usuário não está no grupo dialout)"_s);
    EXPECT_EQ(TSerialPort::ReasonOf(ENXIO), u"dispositivo desconectado"_s);
    EXPECT_EQ(TSerialPort::ReasonOf(EIO), u"dispositivo desconectado"_s);
    EXPECT_EQ(TSerialPort::ReasonOf(EBUSY), u"em uso por outro programa"_s);
    for (const int rate : TLinkSettings::kBaudRates) {
        EXPECT_NE(TSerialPort::SpeedOf(rate), 0u) << rate;
    }
    EXPECT_EQ(TSerialPort::SpeedOf(1199), 0u);
    EXPECT_EQ(TSerialPort::SpeedOf(230400), 0u);
    termios unused{};
    settings.baudRate = 230400;
    EXPECT_FALSE(TSerialPort::ApplySettings(settings, unused));
}

}  // namespace
