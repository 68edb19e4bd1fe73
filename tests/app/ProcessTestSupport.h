#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "config/TConfigValues.h"

// Support for the tests that start the real programs (quillon, quillon-demo,
// quillon-passwd, scripts/run) as processes, each quillon a copy in a
// temporary folder of its own so that its files land there.
namespace apptest {

// How long any wait for a process may last before it fails the test: a
// safety net against a hang, never a measurement.
inline constexpr std::chrono::seconds kDeadline{120};

// A temporary folder holding a copy of the quillon executable.
class TInstallFolder
{
public:
    TInstallFolder();
    bool Ok() const { return ok; }
    QString Path() const { return dir.path(); }
    QString FilePath(const QString& pName) const { return dir.filePath(pName); }
    QString Executable() const { return FilePath(QStringLiteral("quillon")); }
    QString ConfigFile() const { return FilePath(QStringLiteral("quillon.json")); }
    QString LogFile() const { return FilePath(QStringLiteral("quillon.txt")); }

    // Writes quillon.json through TConfigJson with the defaults changed by pChange.
    void WriteConfig(const std::function<void(TConfigValues&)>& pChange) const;
    // Runs quillon-demo --dir <this folder> --port pPort; true on exit code 0.
    bool RunDemo(int pPort) const;

private:
    QTemporaryDir dir;
    bool ok = false;
};

// The environment of a child: no display (unless the test asks for the
// offscreen platform), its own runtime folder for the single-instance locks,
// and no FIREBIRD_LOCK, NOTIFY_SOCKET or WATCHDOG_* from the caller.
QProcessEnvironment ChildEnvironment(const QString& pRuntimeFolder, bool pOffscreenWindow = false);

// A TCP port on every local address that can be listened on right now, below
// the system's own range (TestPorts.h says why).
int FreePort();

// The file's content, empty when missing.
QByteArray ReadFile(const QString& pFileName);

// A main log file as text (it is written in Windows-1252).
QString ReadLog(const QString& pFileName);

// Whether process pPid holds an flock() on pFileName (from /proc/locks: looking
// does not disturb the lock).
bool HoldsFlock(qint64 pPid, const QString& pFileName);

// A running program whose output the test reads.
class TProgram
{
public:
    TProgram(const QString& pProgram,
             const QStringList& pArguments,
             const QProcessEnvironment& pEnvironment,
             const QString& pWorkingFolder = QString());
    ~TProgram();
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    bool Started() const { return started; }
    qint64 Pid() const { return process.processId(); }
    bool Running() const { return process.state() == QProcess::Running; }

    // Standard output and standard error so far.
    QString Out();
    QString Err();
    // Waits until standard output holds pText; false (and a test failure with
    // the output so far) when the process ends or the deadline passes first.
    bool WaitForOut(const QString& pText, std::chrono::milliseconds pDeadline = kDeadline);
    // Waits for the end; the exit code, or -1 (and a test failure) when it did
    // not end normally by the deadline.
    int WaitForExit(std::chrono::milliseconds pDeadline = kDeadline);
    void Signal(int pSignal);
    void WriteIn(const QByteArray& pBytes, bool pClose = true);

private:
    QString Describe();

    QProcess process;
    QByteArray out;
    QByteArray err;
    bool started = false;
};

// Runs a program to its end with pInput on standard input.
struct TRunResult
{
    int exitCode = -1;
    QString out;
    QString err;
};
TRunResult Run(const QString& pProgram,
               const QStringList& pArguments,
               const QProcessEnvironment& pEnvironment,
               const QByteArray& pInput = QByteArray());

// Plain record lines (no link handshake) on a connected socket: sends the
// records, each closed by CR, and returns the answer lines up to and including
// its terminator record, or (failing the test) what came before the deadline.
QStringList AskPlain(int pFd, const QList<QByteArray>& pRecords);

// A host query for pSampleIds in plain record lines, and a result message.
QList<QByteArray> PlainQuery(const QByteArray& pSampleIds);
QList<QByteArray> PlainResult(const QByteArray& pSampleId);

}  // namespace apptest
