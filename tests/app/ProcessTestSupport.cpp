/*
 * Starts programs as child processes for the tests and gathers what they print, lock and answer. A
 * test sets up a folder with its own executable and configuration, builds a filtered environment,
 * then calls Run for a program that ends by itself, or keeps a TProgram and waits on its output.
 * Output is appended to two buffers, both by signal handlers while an event loop runs and by
 * direct reads in Out and Err. Waits on a process have a deadline and record a test failure when
 * it passes.
 */
#include "ProcessTestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LinkTestSupport.h"
#include "TestPorts.h"
#include "config/TConfigJson.h"
#include "util/TTextCodec.h"

namespace apptest {

namespace {

// Qt's wait functions take an int count of milliseconds, so the 120 s of kDeadline become 120000.
int Milliseconds(std::chrono::milliseconds pDuration)
{
    return static_cast<int>(pDuration.count());
}

}  // namespace

TInstallFolder::TInstallFolder()
{
    // The copy is tried only in a folder that could be created. ok stays false otherwise, and
    // since a constructor cannot use ASSERT_, the test has to check Ok() itself.
    ok = dir.isValid() && QFile::copy(QStringLiteral(QUILLON_EXE), Executable());
    EXPECT_TRUE(ok) << "cannot copy " << QUILLON_EXE << " into " << dir.path().toStdString();
}

void TInstallFolder::WriteConfig(const std::function<void(TConfigValues&)>& pChange) const
{
    // Without the removal, the file of an earlier call would still be there when TConfigJson is
    // built on the same name.
    QFile::remove(ConfigFile());
    TConfigJson config(ConfigFile());
    // pChange edits a copy. Save takes no values, so Publish has to hand them over first.
    TConfigValues values = *config.Snapshot();
    pChange(values);
    config.Publish(values);
    config.Save();
}

bool TInstallFolder::RunDemo(int pPort) const
{
    const TRunResult result = Run(QStringLiteral(QUILLON_DEMO_EXE),
                                  {QStringLiteral("--dir"), Path(), QStringLiteral("--port"), QString::number(pPort)},
                                  ChildEnvironment(Path()));
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    return result.exitCode == 0;
}

QProcessEnvironment ChildEnvironment(const QString& pRuntimeFolder, bool pOffscreenWindow)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY",
                             "WAYLAND_DISPLAY",
                             "QT_QPA_PLATFORM",
                             "FIREBIRD_LOCK",
                             "NOTIFY_SOCKET",
                             "WATCHDOG_USEC",
                             "WATCHDOG_PID"}) {
        environment.remove(QString::fromLatin1(name));
    }
    // Has to follow the loop, which removes QT_QPA_PLATFORM and would drop the value set here.
    if (pOffscreenWindow) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), pRuntimeFolder);
    return environment;
}

int FreePort()
{
    const int port = testports::FreePort();
    EXPECT_GT(port, 0) << "no port to listen on";
    return port;
}

QByteArray ReadFile(const QString& pFileName)
{
    QFile file(pFileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString ReadLog(const QString& pFileName)
{
    return TTextCodec::DecodeAnsi(ReadFile(pFileName));
}

bool HoldsFlock(qint64 pPid, const QString& pFileName)
{
    struct stat info
    {};
    // A file that does not exist yet counts as not locked, so callers can poll before the program
    // has created it.
    if (stat(QFile::encodeName(pFileName).constData(), &info) != 0) {
        return false;
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    const QStringList lines = QString::fromLatin1(ReadFile(QStringLiteral("/proc/locks"))).split(u'\n');
    for (const QString& line : lines) {
        // simplified() collapses runs of spaces, which keeps the field positions fixed: in the
        // sample line, field 1 is FLOCK, field 4 the process 1234, and field 5 from its third part
        // on is the inode 5678. A waiting lock has "->" in field 1 and does not count.
        const QStringList fields = line.simplified().split(u' ');
        if (fields.size() >= 6 && fields.at(1) == u"FLOCK" && fields.at(4).toLongLong() == pPid
            && fields.at(5).section(u':', 2).toULongLong() == info.st_ino) {
            return true;
        }
    }
    return false;
}

TProgram::TProgram(const QString& pProgram,
                   const QStringList& pArguments,
                   const QProcessEnvironment& pEnvironment,
                   const QString& pWorkingFolder)
{
    process.setProcessEnvironment(pEnvironment);
    if (!pWorkingFolder.isEmpty()) {
        process.setWorkingDirectory(pWorkingFolder);
    }
    // Connected before the start so that the handlers are there for the first output. readAll
    // takes the bytes out of QProcess, so a handler and Out() never append the same ones twice.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { out += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, [this] { err += process.readAllStandardError(); });
    process.start(pProgram, pArguments);
    started = process.waitForStarted(Milliseconds(kDeadline));
    EXPECT_TRUE(started) << pProgram.toStdString() << ": " << process.errorString().toStdString();
}

TProgram::~TProgram()
{
    // A test that leaves early through a failed ASSERT_ still has its program running; it is
    // killed and waited for here.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(Milliseconds(kDeadline));
    }
}

QString TProgram::Out()
{
    out += process.readAllStandardOutput();
    // The whole buffer is decoded on each call, so a UTF-8 character split between two reads comes
    // out right once its second half is in.
    return QString::fromUtf8(out);
}

QString TProgram::Err()
{
    err += process.readAllStandardError();
    return QString::fromUtf8(err);
}

QString TProgram::Describe()
{
    return QStringLiteral("--- stdout:\n%1\n--- stderr:\n%2").arg(Out(), Err());
}

bool TProgram::WaitForOut(const QString& pText, std::chrono::milliseconds pDeadline)
{
    // The end of the process also stops the wait, as no more text can come. Out() is then asked
    // again, because the last output may arrive together with that end.
    const bool found = QTest::qWaitFor([&] { return Out().contains(pText) || !Running(); }, Milliseconds(pDeadline))
                       && Out().contains(pText);
    EXPECT_TRUE(found) << "waiting for \"" << pText.toStdString() << "\"\n" << Describe().toStdString();
    return found;
}

int TProgram::WaitForExit(std::chrono::milliseconds pDeadline)
{
    const bool ended = QTest::qWaitFor([&] { return !Running(); }, Milliseconds(pDeadline));
    // The last output arrives with the end.
    process.waitForFinished(Milliseconds(kDeadline));
    // ended was settled before the extra wait, so a program that outlives pDeadline gives -1 even
    // if it ends during that wait. Death by a signal is not a normal exit either.
    if (!ended || process.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "the process did not end normally\n" << Describe().toStdString();
        return -1;
    }
    return process.exitCode();
}

// Needs a running process: processId() is 0 after the end, and kill() takes 0 as the caller's own
// process group.
void TProgram::Signal(int pSignal)
{
    ::kill(static_cast<pid_t>(process.processId()), pSignal);
}

void TProgram::WriteIn(const QByteArray& pBytes, bool pClose)
{
    process.write(pBytes);
    process.waitForBytesWritten(Milliseconds(kDeadline));
    if (pClose) {
        process.closeWriteChannel();
    }
}

TRunResult Run(const QString& pProgram,
               const QStringList& pArguments,
               const QProcessEnvironment& pEnvironment,
               const QByteArray& pInput)
{
    TProgram program(pProgram, pArguments, pEnvironment);
    TRunResult result;
    // exitCode keeps its -1, which no program can return as its own code.
    if (!program.Started()) {
        return result;
    }
    // Even empty input closes the channel, so a program that reads standard input meets its end
    // instead of waiting.
    program.WriteIn(pInput);
    result.exitCode = program.WaitForExit();
    result.out = program.Out();
    result.err = program.Err();
    return result;
}

QStringList AskPlain(int pFd, const QList<QByteArray>& pRecords)
{
    QByteArray message;
    for (const QByteArray& record : pRecords) {
        message += record + '\r';
    }
    linktest::SendAll(pFd, message);
    QStringList lines;
    QByteArray pending;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd item{pFd, POLLIN, 0};
        // Slices of 100 ms let the loop look at the deadline again while the peer is silent.
        if (poll(&item, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = recv(pFd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            break;
        }
        // The stream has no message limits: after "H|a\rP|1" the line "H|a" is taken and "P|1"
        // stays in pending for the next read.
        pending.append(buffer, count);
        qsizetype end = -1;
        while ((end = pending.indexOf('\r')) >= 0) {
            lines.append(QString::fromUtf8(pending.left(end)));
            pending.remove(0, end + 1);
            if (lines.last().startsWith(u"L|")) {
                return lines;
            }
        }
    }
    ADD_FAILURE() << "no terminator record in the answer: " << lines.join(u'\n').toStdString()
                  << QString::fromUtf8(pending).toStdString();
    return lines;
}

// Several samples go into one Q record, separated by a backslash: 1000001\1000004 asks for two.
QList<QByteArray> PlainQuery(const QByteArray& pSampleIds)
{
    return {"H|\\^&|||Host^1|||||||P|1", "Q|1|" + pSampleIds + "||||ALL", "L|1|N"};
}

// Five records, the number the program reports as "(5 linhas)" when it saves the message.
QList<QByteArray> PlainResult(const QByteArray& pSampleId)
{
    return {"H|\\^&|||Host^1|||||||P|1",
            "P|1||" + pSampleId,
            "O|1|" + pSampleId + "||^^^GLU",
            "R|1|^^^GLU|98|mg/dL",
            "L|1|N"};
}

}  // namespace apptest
