#include <utility>

#include "config/TConfigJson.h"
#include "link/TClient.h"
#include "query/TRecentResults.h"
#include "query/TResultFile.h"
#include "query/TResultSpool.h"

namespace {

// The first free name in the configured folder, which is created when missing.
TResultFileName ChooseFileName(const TConfigJson& pConfig, const QString& pSampleId)
{
    const QString directory = TResultFile::DirectoryFromSetting(pConfig.Snapshot()->analyzer.directoryToResults);
    TResultFile::CreateDirectory(directory);
    return TResultFile::FirstFreeName(directory, TResultFile::NameFromSampleId(pSampleId));
}

}  // namespace

QString TClient::GetSampleIdFromResults() const
{
    return TResultFile::SampleIdFromLines(mainBuffer);
}

QString TClient::GetFileNameForResults(const QString& pSampleId) const
{
    return ChooseFileName(config, pSampleId).Path();
}

QString TClient::KeepBehindPending(const QString& pSpool, const QString& pOwner, const QByteArray& pContent)
{
    QString spooled;
    QString error;
    if (!TResultSpool::Keep(pSpool, pOwner, pContent, spooled, error)) {
        return QString();
    }
    DoLog(QStringLiteral("[AVISO] Resultado guardado em %1: aguarda a entrega dos resultados anteriores à pasta de "
                         "resultados")
              .arg(spooled));
    mainBuffer.clear();
    return spooled;
}

void TClient::ProcessResults()
{
    if (mainBuffer.isEmpty()) {
        DoLog(QStringLiteral("[ProcessResults] Erro: mainBuffer vazio"));
        return;
    }
    // An analyzer that missed our final ACK sends the whole message again,
    // often on a new connection: it is acknowledged, and stored once.
    const QByteArray content = TResultFile::Content(mainBuffer);
    TRecentResults::TStoring storing = TRecentResults::Begin(config, content, DoLog);
    if (!storing.EarlierPath().isEmpty()) {
        DoLog(QStringLiteral("*** Mensagem repetida pelo equipamento, já salva em %1: confirmada sem gravar de novo.")
                  .arg(storing.EarlierPath()));
        mainBuffer.clear();
        return;
    }
    // Messages kept while the results folder could not be written go first, so
    // the folder receives the results in the order they came.
    const QString spool = TResultSpool::FolderOf(config);
    const QString owner = TResultSpool::OwnerOf(config);
    if (TResultSpool::HasPending(spool, owner)) {
        // The message queues behind the others in the spool, which the
        // server's spool timer delivers: a backlog on a slow share never holds
        // up an analyzer. A spool that cannot take it leaves the results
        // folder, out of turn.
        if (const QString spooled = KeepBehindPending(spool, owner, content); !spooled.isEmpty()) {
            storing.Stored(spooled);
            TConnectionCounters::Add(counters->resultsSaved);
            return;
        }
    }
    // A results folder in which another thread has hung (a share whose
    // server stopped answering) is not entered: the message goes to the spool
    // at once, and the analyzer gets its answer.
    const QString directory = TResultFile::DirectoryFromSetting(config.Snapshot()->analyzer.directoryToResults);
    TResultFileName fileName{directory, QString(), 0};
    QString error;
    bool saved = false;
    if (TResultFile::Stalled(directory)) {
        error = QStringLiteral("a pasta não responde há mais de %1 s")
                    .arg(QString::number(TResultFile::StallLimit().count() / 1000.0));
    } else {
        const TResultFile::TFolderGuard entered(directory);
        // The name is only a first choice: Save moves on to the next suffix
        // when another connection takes it first.
        fileName = ChooseFileName(config, GetSampleIdFromResults());
        saved = TResultFile::Save(fileName, content, error);
    }
    if (!saved) {
        const QString target = fileName.name.isEmpty() ? directory : fileName.Path();
        const QString reason = target + QStringLiteral(": ") + error;
        QString spooled;
        QString spoolError;
        if (!TResultSpool::Keep(spool, owner, content, spooled, spoolError)) {
            if (!spool.isEmpty()) {
                DoLog(QStringLiteral("[ERRO] Resultado não pôde ser guardado em %1: %2").arg(spool, spoolError));
            }
            throw EResultFileError(QStringLiteral("TClient.ProcessResults() -> Erro: falha ao gravar o arquivo %1: %2")
                                       .arg(target, error));
        }
        storing.Stored(spooled);
        TConnectionCounters::Add(counters->resultsSaved);
        DoLog(QStringLiteral("[AVISO] Resultado guardado em %1: a pasta de resultados não pôde ser gravada (%2)")
                  .arg(spooled, reason));
        mainBuffer.clear();
        return;
    }
    storing.Stored(fileName.Path());
    TConnectionCounters::Add(counters->resultsSaved);
    // One arg() call: a "%1" or "%2" in the analyzer's sample identifier must stay text.
    DoLog(
        QStringLiteral("*** Resultado SALVO: %1 (%2 linhas)").arg(fileName.Path(), QString::number(mainBuffer.size())));
    DoLog(QStringLiteral("---"));
    mainBuffer.clear();
}
