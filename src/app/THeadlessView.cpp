#include "THeadlessView.h"

#include "config/TConfigJson.h"
#include "control/TDatabaseSupervisor.h"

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
    const QByteArray bytes = pLine.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
    // A service manager reads the stream as it comes.
    std::fflush(out);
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
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), err);
    std::fflush(err);
}
