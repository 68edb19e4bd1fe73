// One message written to a log of 299 000 bytes, each side interleaved with
// the others in one run (the ratios are printed after the table):
// - the raw floor of any newest-first log: read the same bytes and rewrite
//   them in place behind the new line;
// - the honest floor: the same plus the open (creating), the exclusive lock
//   and the fstat that a writer safe against other processes and a full file
//   needs (the system calls of benchlogfloor::RawLogWrite);
// - the crash-safe floor: the same, but the content goes to a new file that
//   is flushed and renamed over the old one, as TLog writes it
//   (benchlogfloor::SafeLogWrite);
// - TLog::make on a file as its own last write left it (the usual case);
// - TLog::make after a message that held a lone CR (the database log writes
//   one before "SQL: "): the line written last must be normalised;
// - TLog::make on a file changed by another writer, which is read whole.
// Every side starts alike, outside the timing: the file restored to the same
// bytes, then one line written by the side itself (so its buffers, and the
// file's pages, are as warm as its own last write leaves them); then the timed
// write; then a check that the file holds the new line above what was there.
// In memory where a tmpfs exists.
#include <cstring>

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

QByteArray ReadFile(const QByteArray& pPath)
{
    QFile file(QFile::decodeName(pPath));
    benchlogfloor::Check(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The file holds a line ending in the message, then pBelow.
void CheckWritten(const QByteArray& pPath, const QByteArray& pBelow)
{
    const QByteArray bytes = ReadFile(pPath);
    const QByteArray tail = kMessage.toLatin1() + "\r\n";
    const qsizetype firstEnd = bytes.indexOf("\r\n") + 2;
    benchlogfloor::Check(firstEnd > 2 && bytes.left(firstEnd).endsWith(tail)
                         && QByteArrayView(bytes).sliced(firstEnd) == QByteArrayView(pBelow));
}

// A floor's write of one line at the top of the file; pBuffer is its own.
using TFloorWrite = void (*)(const QByteArray& pPath, const QByteArray& pLine, QByteArray& pBuffer);

void RawWrite(const QByteArray& pPath, const QByteArray& pLine, QByteArray& pBuffer)
{
    const int fd = ::open(pPath.constData(), O_RDWR);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (pBuffer.size() < pLine.size() + size) {
        pBuffer.resize(pLine.size() + size);
    }
    const ssize_t n = ::pread(fd, pBuffer.data() + pLine.size(), size_t(size), 0);
    std::memcpy(pBuffer.data(), pLine.constData(), size_t(pLine.size()));
    benchlogfloor::Check(::pwrite(fd, pBuffer.constData(), size_t(pLine.size() + n), 0) == pLine.size() + n);
    ::close(fd);
}

void HonestWrite(const QByteArray& pPath, const QByteArray& pLine, QByteArray& pBuffer)
{
    static const QByteArray backup = QFile::encodeName(TLog::BackupFileName(QFile::decodeName(pPath)));
    benchlogfloor::RawLogWrite(pPath, backup, pLine, kLimit, pBuffer);
}

// A floor started as TimedMake starts the log: restored, one line of its own,
// then the timed line.
void TimedFloor(benchmark::State& state, TFloorWrite pWrite)
{
    QTemporaryDir dir(benchlogfloor::ScratchFolder());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("floor.txt")));
    const QByteArray previous = MessageLine();
    const QByteArray bytes = ExistingLog(kLogSize - previous.size());
    QByteArray buffer;
    for (auto _ : state) {
        state.PauseTiming();
        Restore(path, bytes);
        pWrite(path, MessageLine(), buffer);
        const QByteArray below = ReadFile(path);
        state.ResumeTiming();
        pWrite(path, MessageLine(), buffer);
        state.PauseTiming();
        CheckWritten(path, below);
        state.ResumeTiming();
    }
}

void SafeWrite(const QByteArray& pPath, const QByteArray& pLine, QByteArray& pBuffer)
{
    static const QByteArray backup = QFile::encodeName(TLog::BackupFileName(QFile::decodeName(pPath)));
    benchlogfloor::SafeLogWrite(pPath, backup, pLine, kLimit, pBuffer);
}

void BM_RawReadAndRewrite(benchmark::State& state)
{
    TimedFloor(state, RawWrite);
}

void BM_LogWriteFloor(benchmark::State& state)
{
    TimedFloor(state, HonestWrite);
}

void BM_SafeLogWriteFloor(benchmark::State& state)
{
    TimedFloor(state, SafeWrite);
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
        QByteArray below = ReadFile(path);
        state.ResumeTiming();
        log.make(kMessage);
        state.PauseTiming();
        // The line held a lone CR: the rewrite ends its pieces with CR LF.
        below.replace(QByteArray("consulta\rSQL"), QByteArray("consulta\r\nSQL"));
        CheckWritten(path, below);
        state.ResumeTiming();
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
BENCHMARK(BM_SafeLogWriteFloor)->Unit(benchmark::kMicrosecond);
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
            {"make / crash-safe floor", "BM_TLogMake", {"BM_SafeLogWriteFloor"}, TRatio::TKind::Time},
            {"crash-safe floor / honest floor", "BM_SafeLogWriteFloor", {"BM_LogWriteFloor"}, TRatio::TKind::Time},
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
