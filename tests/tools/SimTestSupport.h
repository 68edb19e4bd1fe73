#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace simtest {

// How long one run of quillon-sim may take before it fails the test: a safety
// net against a hang, never a measurement.
inline constexpr int kRunLimitMs = 120000;

struct TSimRun
{
    int exitCode = -1;
    QStringList out;   // stdout lines
    QString err;       // stderr as it came, without the encoding line
    QString encoding;  // the line that names the encoding, without its newline; empty when none came
};

// Runs the real quillon-sim executable to its end.
inline TSimRun RunSim(const QStringList& pArguments)
{
    QProcess process;
    process.start(QStringLiteral(QUILLON_SIM_PATH), pArguments);
    TSimRun run;
    if (!process.waitForStarted(kRunLimitMs)) {
        ADD_FAILURE() << "quillon-sim did not start: " << process.errorString().toStdString();
        return run;
    }
    if (!process.waitForFinished(kRunLimitMs)) {
        process.kill();
        process.waitForFinished(kRunLimitMs);
        ADD_FAILURE() << "quillon-sim did not end within " << kRunLimitMs << " ms";
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    run.err = QString::fromUtf8(process.readAllStandardError());
    // The simulator names its encoding first, once the command is read.
    const QString encodingLine = QStringLiteral("quillon-sim: encoding ");
    if (run.err.startsWith(encodingLine)) {
        const qsizetype end = run.err.indexOf(u'\n');
        run.encoding = run.err.left(end);
        run.err.remove(0, end < 0 ? run.err.size() : end + 1);
    }
    return run;
}

inline std::string Describe(const TSimRun& pRun)
{
    return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3%4")
        .arg(QString::number(pRun.exitCode), pRun.out.join(u'\n'), pRun.encoding + u'\n', pRun.err)
        .toStdString();
}

}  // namespace simtest
