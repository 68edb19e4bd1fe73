#include "THeadlessView.h"

#include <cerrno>

#include <unistd.h>

#include "config/TConfigJson.h"
#include "control/TDatabaseSupervisor.h"

namespace {

// pBytes on pStream, flushed: a service manager reads the stream as it comes.
// On a descriptor in one write(2) where the system takes it whole (the
// stream's buffer would cut a batch into pieces of its size). False when any
// of it could not be written.
bool WriteBytes(std::FILE* pStream, const QByteArray& pBytes)
{
    const size_t size = static_cast<size_t>(pBytes.size());
    const int fd = ::fileno(pStream);
    if (fd < 0) {
        const bool written = std::fwrite(pBytes.constData(), 1, size, pStream) == size;
        return std::fflush(pStream) == 0 && written;
    }
    if (std::fflush(pStream) != 0) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, pBytes.constData() + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool WriteLine(std::FILE* pStream, const QString& pLine)
{
    return WriteBytes(pStream, pLine.toUtf8() + '\n');
}

}  // namespace

THeadlessView::THeadlessView(const TConfigJson& pConfig, std::FILE* pOut, std::FILE* pErr)
    : config(pConfig)
    , out(pOut)
    , err(pErr)
{}

void THeadlessView::DeleteFirstLogLines(int pCount)
{
    // With 10 lines counted, removing 4 leaves 6, and removing 10 or more leaves 0, so the count
    // cannot go negative.
    lineCount = pCount < lineCount ? lineCount - pCount : 0;
}

THeadlessView::~THeadlessView()
{
    LogLinesDone();
}

void THeadlessView::AppendLogLine(const QString& pLine)
{
    ++lineCount;
    if (out != nullptr) {
        unwritten += pLine.toUtf8();
        unwritten += '\n';
    }
}

void THeadlessView::LogLinesDone()
{
    if (out != nullptr && !unwritten.isEmpty() && !WriteBytes(out, unwritten)) {
        out = nullptr;
    }
    // The buffer keeps its room for the next batch.
    unwritten.resize(0);
}

QString THeadlessView::TcpPortText() const
{
    return QString::number(config.Snapshot()->tcpServer.port);
}

TControlView::TDatabaseFields THeadlessView::DatabaseFields() const
{
    return TDatabaseSupervisor::FieldsOf(config.Snapshot()->myDBInfo);
}

void THeadlessView::ShowMessage(TIcon pIcon, const QString& pText, const QString& pTitle)
{
    const QString tag = pIcon == TIcon::Error ? QStringLiteral("[ERRO]") : QStringLiteral("[INFO]");
    QString line = tag + u' ';
    if (!pTitle.isEmpty()) {
        line += pTitle + u' ';
    }
    line += pText;
    if (err != nullptr && !WriteLine(err, line)) {
        err = nullptr;
    }
}
