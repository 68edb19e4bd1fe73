#include "THeadlessView.h"

#include "config/TConfigJson.h"
#include "control/TDatabaseSupervisor.h"

namespace {

// One line on pStream, flushed: a service manager reads the stream as it
// comes. False when any of it could not be written.
bool WriteLine(std::FILE* pStream, const QString& pLine)
{
    const QByteArray bytes = pLine.toUtf8() + '\n';
    const size_t size = static_cast<size_t>(bytes.size());
    const bool written = std::fwrite(bytes.constData(), 1, size, pStream) == size;
    return std::fflush(pStream) == 0 && written;
}

}  // namespace

THeadlessView::THeadlessView(const TConfigJson& pConfig, std::FILE* pOut, std::FILE* pErr)
    : config(pConfig)
    , out(pOut)
    , err(pErr)
{}

void THeadlessView::DeleteFirstLogLines(int pCount)
{
    lineCount = pCount < lineCount ? lineCount - pCount : 0;
}

void THeadlessView::AppendLogLine(const QString& pLine)
{
    ++lineCount;
    if (out != nullptr && !WriteLine(out, pLine)) {
        out = nullptr;
    }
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
