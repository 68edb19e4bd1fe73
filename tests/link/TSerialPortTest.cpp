/*
 * Opens one end of a socat pair of linked pseudo-terminals through TSerialPort::Open and plays the
 * analyzer on the other end. The fixture lays the pair and the lock files in a folder of its own,
 * and each of its tests then compares the terminal settings, the bytes passed, the lock file or
 * the reason text. The lock folder is shared by the whole process, so it is set before a port is
 * opened and put back afterwards. A last test outside the fixture needs no terminal.
 */
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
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
        // The skip comes before lockFolder is filled. TearDown still runs after a skip, and its
        // empty check then leaves the process's lock folder as it was.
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
        // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_NONBLOCK
        // keeps open from waiting for a carrier.
        const int fd = open(QFile::encodeName(pPath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(tcgetattr(fd, &read), 0);
        close(fd);
        return read;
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
        // The opened port lives for one row, so the next row finds the same device free to open
        // again.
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
        // The literal is cut after \x02 and \x03 because 1, A and B are hex digits that the escape
        // would otherwise take in.
        const QByteArray bytes("\x05\x02"
                               "1H|\r\x03"
                               "AB\r\n\x00\xE7",
                               12);
        serialtest::TtySend(analyzer, bytes);
        QByteArray got;
        // The bytes may come in several pieces. The loop ends when enough have come or when 5 s
        // pass without one, so a lost byte fails the comparison instead of hanging the test.
        while (got.size() < bytes.size() && opened.context->WaitForBytes(5000) > 0) {
            got += opened.context->ReadBytes(opened.context->BytesBuffered());
        }
        EXPECT_EQ(got, bytes);
        // The way out must be raw too. Were newlines translated, 06 0D 0A would reach the analyzer
        // as 06 0D 0D 0A, and its first three bytes would not match.
        opened.context->Write(QByteArrayView("\x06\r\n", 3));
        EXPECT_EQ(serialtest::TtyReadExactly(analyzer, 3), QByteArray("\x06\r\n"));
        close(analyzer);
    }
}

TEST_F(TSerialPortTest, ASecondProgramFindsTheLineTakenAndTheLockGoesWithIt)
{
    // Only the start is compared, since the terminal's number after pts_ differs from run to run.
    // A path with no device behind it is named by its last part.
    EXPECT_TRUE(TSerialPort::LockFileName(line->quillonEnd).startsWith(u"LCK..pts_"_s));
    EXPECT_EQ(TSerialPort::LockFileName(u"/dev/ttyUSB0-not-here"_s), u"LCK..ttyUSB0-not-here"_s);
    QString reason;
    {
        TLinkRunner::TOpened opened = TSerialPort::Open(settings, reason);
        ASSERT_TRUE(opened.context) << reason.toStdString();
        QFile lock(LockPath());
        ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
        const QByteArray pid = lock.readAll();
        // Ten places for the number, filled with spaces on the left, and a newline: process 4321
        // gives six spaces, 4321 and the newline.
        EXPECT_EQ(pid.size(), 11);
        EXPECT_EQ(pid, QByteArray::number(getpid()).rightJustified(10, ' ') + '\n');
        // flock: refused while the first is open.
        EXPECT_FALSE(TSerialPort::Open(settings, reason).context);
        // The short reason, with no process number, sets this refusal apart from one caused by a
        // live owner written in the lock file.
        EXPECT_EQ(reason, u"em uso por outro programa"_s);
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
    // _exit ends the child at once, without running the exit handlers copied from the test
    // process. The number counts as free only after waitpid, since an ended child keeps it until
    // then.
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const struct
    {
        const char* name;
        pid_t owner;
        bool taken;
    } rows[] = {
        {"owner ended", child, true},
        {"owner alive (init)", 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The block closes the file, which writes its buffered text out before Open looks at
            // it.
            QFile lock(LockPath());
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
            lock.write(QByteArray::number(row.owner).rightJustified(10, ' ') + '\n');
        }
        QString reason;
        TLinkRunner::TOpened opened = TSerialPort::Open(settings, reason);
        EXPECT_EQ(bool(opened.context), row.taken) << reason.toStdString();
        if (!row.taken) {
            EXPECT_EQ(reason, u"em uso por outro programa (processo 1, %1)"_s.arg(LockPath()));
            // This lock was written by the test and names another process, so the test clears it
            // away.
            QFile::remove(LockPath());
        }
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
    // An ordinary file exists and can be opened, so it gets past the two reasons above and is
    // turned down for not being a terminal.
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
    // SpeedOf gives 0 for a rate it does not take. 1199 is no rate at all, while 230400 is one
    // that termios knows on Linux but kBaudRates does not hold, and ApplySettings refuses it as
    // well.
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
