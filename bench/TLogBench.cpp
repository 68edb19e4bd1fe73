// One message written to a log of 299 000 bytes, each side interleaved with
// the others in one run (the ratios are printed after the table):
// - the raw floor of any newest-first log: read the same bytes and rewrite
//   them in place behind the new line;
// - the honest floor: the same plus the open (creating), the exclusive lock
//   and the fstat that a writer safe against other processes and a full file
//   needs (the system calls of benchlogfloor::RawLogWrite);
// - TLog::make on a file as its own last write left it (the usual case);
// - TLog::make after a message that held a lone CR (the database log writes
//   one before "SQL: "): the line written last must be normalised;
// - TLog::make on a file changed by another writer, which is looked at whole.
// Every side starts its timed write from a file of the same size, restored
// outside the timing; in memory where a tmpfs exists.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "BenchLogFloor.h"
#include "BenchSupport.h"
#include "log/TLog.h"

namespace {

constexpr int kLogSize = 299000;
constexpr int kLimit = 300000;

const QString kMessage = QStringLiteral("--> <STX>2O|1|1000001||^^^GLU\\^^^CREA|R<CR><ETX>7F<CR><LF>");

// The message as a line of the file: time stamp, TAB, text, CR LF.
QByteArray MessageLine()
{
    return (TLog::TimeStamp() + u'\t' + kMessage).toLatin1() + "\r\n";
}

// A log of pSize bytes, every line ended by CR LF.
QByteArray ExistingLog(qsizetype pSize)
{
    const QByteArray line = "15/12/2026 10:00:00\t<-- <STX>1R|1|^^^GLU|98|mg/dL||N||F<CR><ETX>4A<CR><LF>\r\n";
    QByteArray bytes;
    while (bytes.size() + line.size() <= pSize) {
        bytes.append(line);
    }
    bytes.append(QByteArray(pSize - bytes.size() - 2, 'x'));
    bytes.append("\r\n");
    return bytes;
}

void Restore(const QByteArray& pPath, const QByteArray& pBytes)
{
    const int fd = ::open(pPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchlogfloor::Check(fd >= 0 && ::write(fd, pBytes.constData(), pBytes.size()) == pBytes.size());
    ::close(fd);
}

void BM_RawReadAndRewrite(benchmark::State& state)
{
    QTemporaryDir dir(benchlogfloor::ScratchFolder());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("raw.txt")));
    const QByteArray bytes = ExistingLog(kLogSize);
    const QByteArray message = MessageLine();
    QByteArray buffer(kLogSize + 4096, Qt::Uninitialized);
    for (auto _ : state) {
        state.PauseTiming();
        Restore(path, bytes);
        state.ResumeTiming();
        const int fd = ::open(path.constData(), O_RDWR);
        const ssize_t n = ::pread(fd, buffer.data() + message.size(), kLogSize, 0);
        std::memcpy(buffer.data(), message.constData(), message.size());
        benchmark::DoNotOptimize(::pwrite(fd, buffer.constData(), message.size() + n, 0));
        ::close(fd);
    }
}

void BM_LogWriteFloor(benchmark::State& state)
{
    QTemporaryDir dir(benchlogfloor::ScratchFolder());
    const QString file = dir.filePath(QStringLiteral("floor.txt"));
    const QByteArray path = QFile::encodeName(file);
    const QByteArray backup = QFile::encodeName(TLog::BackupFileName(file));
    const QByteArray bytes = ExistingLog(kLogSize);
    QByteArray buffer;
    for (auto _ : state) {
        state.PauseTiming();
        Restore(path, bytes);
        state.ResumeTiming();
        benchlogfloor::RawLogWrite(path, backup, MessageLine(), kLimit, buffer);
    }
}

// TLog::make on a file of kLogSize bytes whose last write was pPrevious: the
// file is restored to kLogSize less that line, and pPrevious written by the log
// itself, outside the timing. With pForeign the file is then rewritten as it
// stands, so the log no longer knows it.
void TimedMake(benchmark::State& state, const QString& pPrevious, bool pForeign)
{
    QTemporaryDir dir(benchlogfloor::ScratchFolder());
    const QString file = dir.filePath(QStringLiteral("quillon.txt"));
    const QByteArray path = QFile::encodeName(file);
    const qsizetype previousLine = (TLog::TimeStamp() + u'\t' + pPrevious).toLatin1().size() + 2;
    const QByteArray bytes = ExistingLog(kLogSize - previousLine);
    TLog log(file, kLimit);
    for (auto _ : state) {
        state.PauseTiming();
        Restore(path, bytes);
        log.make(pPrevious);
        if (pForeign) {
            QFile written(file);
            benchlogfloor::Check(written.open(QIODevice::ReadOnly));
            Restore(path, written.readAll());
        }
        state.ResumeTiming();
        log.make(kMessage);
    }
}

void BM_TLogMake(benchmark::State& state)
{
    TimedMake(state, kMessage, false);
}

void BM_TLogMakeAfterLoneCr(benchmark::State& state)
{
    TimedMake(state, QStringLiteral("Erro ao executar a consulta\rSQL: select 1 from rdb$database"), false);
}

void BM_TLogMakeOnForeignFile(benchmark::State& state)
{
    TimedMake(state, kMessage, true);
}

BENCHMARK(BM_RawReadAndRewrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogWriteFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TLogMake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TLogMakeAfterLoneCr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TLogMakeOnForeignFile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    using benchsupport::TRatio;
    return benchsupport::RunWithRatios(
        argc,
        argv,
        {
            {"make / raw read and rewrite", "BM_TLogMake", {"BM_RawReadAndRewrite"}, TRatio::TKind::Time},
            {"make / honest floor", "BM_TLogMake", {"BM_LogWriteFloor"}, TRatio::TKind::Time},
            {"make after a lone CR / honest floor",
             "BM_TLogMakeAfterLoneCr",
             {"BM_LogWriteFloor"},
             TRatio::TKind::Time},
            {"make on a file another writer changed / honest floor",
             "BM_TLogMakeOnForeignFile",
             {"BM_LogWriteFloor"},
             TRatio::TKind::Time},
        });
}
