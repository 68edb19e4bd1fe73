// One message written to a log of 299 000 bytes, against the floor of any
// newest-first log: reading the same bytes and rewriting them in place.
#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log/TLog.h"

namespace {

constexpr int kLogSize = 299000;

// Both sides run in memory where a tmpfs exists, so that the disk's write-back
// of earlier iterations is not charged to whichever side runs next.
QString ScratchFolder()
{
    return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm/quillon-bench-XXXXXX")
                                                              : QString();
}

QByteArray ExistingLog()
{
    const QByteArray line = "15/12/2026 10:00:00\t<-- <STX>1R|1|^^^GLU|98|mg/dL||N||F<CR><ETX>4A<CR><LF>\r\n";
    QByteArray bytes;
    while (bytes.size() + line.size() <= kLogSize) {
        bytes.append(line);
    }
    bytes.append(QByteArray(kLogSize - bytes.size() - 2, 'x'));
    bytes.append("\r\n");
    return bytes;
}

void Restore(const QByteArray& pPath, const QByteArray& pBytes)
{
    const int fd = ::open(pPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, pBytes.constData(), pBytes.size()) != pBytes.size()) {
        std::abort();
    }
    ::close(fd);
}

void BM_TLogMake(benchmark::State& state)
{
    QTemporaryDir dir(ScratchFolder());
    const QString path = dir.filePath(QStringLiteral("quillon.txt"));
    const QByteArray bytes = ExistingLog();
    TLog log(path, 300000);
    const QString message = QStringLiteral("--> <STX>2O|1|1000001||^^^GLU\\^^^CREA|R<CR><ETX>7F<CR><LF>");
    for (auto _ : state) {
        state.PauseTiming();
        Restore(path.toLocal8Bit(), bytes);
        state.ResumeTiming();
        log.make(message);
    }
}

void BM_RawReadAndRewrite(benchmark::State& state)
{
    QTemporaryDir dir(ScratchFolder());
    const QByteArray path = dir.filePath(QStringLiteral("raw.txt")).toLocal8Bit();
    const QByteArray bytes = ExistingLog();
    const QByteArray message = "15/12/2026 10:00:00\t--> <STX>2O|1|1000001||^^^GLU\\^^^CREA|R<CR><ETX>7F<CR><LF>\r\n";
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

BENCHMARK(BM_RawReadAndRewrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TLogMake)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
