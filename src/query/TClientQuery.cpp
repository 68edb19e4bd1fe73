// Host query processing: the queried samples of a query message are looked up
// in the LIS database, the analyzer's tests chosen, and the dialect builds the
// one answer that goes to the output buffer.

#include <algorithm>

#include "astm/TAstmDialect.h"
#include "astm/TAstmDialectInfo.h"
#include "astm/TParamsToGetQueryResponse.h"
#include "config/TConfigJson.h"
#include "db/TDataSet.h"
#include "db/TMyDB.h"
#include "link/TClient.h"
#include "query/EQueryError.h"
#include "util/EQuillonError.h"
#include "util/TString.h"

namespace {

// Cut applied to patient, doctor and group texts, counted in characters after the text has been
// cleaned.
constexpr qsizetype kNameLength = 20;
// An identifier of exactly this length is split in ProcessQuery as 7 + 4 digits; any other valid
// length is used whole as the order code.
constexpr qsizetype kSampleWithMaterialLength = 11;
constexpr qsizetype kOrderCodeLength = 7;
constexpr qsizetype kMaxSampleIdLength = 18;

// An analyzer's query does not wait for a connection attempt of the database
// supervision (up to its time-out) nor try a database the last attempt found
// away: it gets no answer now and asks again.
const QString kDatabaseSuspended =
    QStringLiteral("banco de dados indisponível (conexão em andamento ou sem resposta na última tentativa)");

// Covers the range below 0x20 (tab, CR and LF included), DEL at 0x7F, and 0x80 to 0x9F.
bool IsControl(QChar pChar)
{
    const char16_t code = pChar.unicode();
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// LIS text placed in a record field: a record delimiter or a control character
// in it would shift the fields or split the record, so each becomes a blank.
QString CleanFieldText(QString pText)
{
    // Each character is replaced one for one, so the length stays the same: "A|B^C" becomes "A B
    // C". The parameter is a copy, which leaves the caller's string as it was.
    for (QChar& c : pText) {
        if (IsControl(c) || c == u'|' || c == u'\\' || c == u'^' || c == u'&') {
            c = u' ';
        }
    }
    return pText;
}

// A test code keeps its delimiters (a LIS may store one with components on
// purpose); only line breaks and other control characters become blanks.
QString CleanTestCode(QString pText)
{
    for (QChar& c : pText) {
        if (IsControl(c)) {
            c = u' ';
        }
    }
    return pText;
}

// The cut comes last, so the 20 characters are counted on the text as it will stand in the record,
// whatever the earlier steps did to its length.
QString PersonName(const QString& pName)
{
    return CleanFieldText(TString::RetirarAcentos(pName, 2, QString())).left(kNameLength);
}

// Releases the query's settings snapshot however ProcessQuery ends.
class TSettingsScope final
{
public:
    // Keeps a reference to the slot, not a copy, so the slot must outlive this object.
    TSettingsScope(std::shared_ptr<const TConfigValues>& pSlot, std::shared_ptr<const TConfigValues> pValues)
        : slot(pSlot)
    {
        slot = std::move(pValues);
    }
    // The slot goes back to null, not to an earlier value, so these scopes must not be nested on
    // one slot.
    ~TSettingsScope() { slot.reset(); }
    TSettingsScope(const TSettingsScope&) = delete;
    TSettingsScope& operator=(const TSettingsScope&) = delete;

private:
    std::shared_ptr<const TConfigValues>& slot;
};

}  // namespace

// During ProcessQuery every caller gets the same snapshot, so a settings change halfway cannot mix
// two configurations in one answer. Outside it the slot is null and a fresh snapshot is taken. The
// returned pointer keeps the values alive for as long as the caller holds it.
std::shared_ptr<const TConfigValues> TClient::QuerySettings() const
{
    return querySettings ? querySettings : config.Snapshot();
}

namespace {

// The samples a query names, one per identifier between "\\"; a query without
// identifiers gets one entry without a sample, answered as such.
QList<TParamsToGetQueryResponse> QueriedSamples(const QString& pSampleIds, const TClient::TLogFunction& pDoLog)
{
    QList<TParamsToGetQueryResponse> samples;
    if (pSampleIds.isEmpty()) {
        pDoLog(QStringLiteral("TClient.ProcessQuery() -> Pedido não encontrado na consulta."));
        samples.append(TParamsToGetQueryResponse{});
        return samples;
    }
    for (const QString& piece : pSampleIds.split(u'\\')) {
        if (!TString::Trim(piece).isEmpty()) {
            TParamsToGetQueryResponse sample;
            sample.sampleId = TString::Trim(piece);
            samples.append(sample);
        }
    }
    return samples;
}

// The order's fields, from the current row of pOrder; a material code given
// with the sample identifier wins over the order's own.
void TakeOrder(TParamsToGetQueryResponse& pSample, const TDataSet& pOrder, int pMaterialCode)
{
    pSample.protocolExists = true;
    pSample.ped_cod = pOrder.FieldByName(u"ped_cod").AsInteger();
    pSample.ped_dat = pOrder.FieldByName(u"ped_dat").AsDateTime();
    pSample.ped_urg = pOrder.FieldByName(u"ped_urg").AsString();
    pSample.cli_cod = pOrder.FieldByName(u"cli_cod").AsInteger();
    pSample.cli_nom = PersonName(pOrder.FieldByName(u"cli_nom").AsString());
    pSample.cpf_dta_nas = pOrder.FieldByName(u"cpf_dta_nas").AsDateTime();
    pSample.cpf_sex = pOrder.FieldByName(u"cpf_sex").AsString();
    pSample.mat_cod = pMaterialCode >= 1 ? pMaterialCode : pOrder.FieldByName(u"mat_cod").AsInteger();
    pSample.mat_dsc = CleanFieldText(pOrder.FieldByName(u"mat_dsc").AsString());
    pSample.med_nom = PersonName(pOrder.FieldByName(u"med_nom").AsString());
    pSample.grp_dsc = CleanFieldText(pOrder.FieldByName(u"grp_dsc").AsString()).left(kNameLength);
}

void LogOutcomes(const QList<TParamsToGetQueryResponse>& pSamples, const TClient::TLogFunction& pDoLog)
{
    for (const TParamsToGetQueryResponse& sample : pSamples) {
        if (sample.protocolExists && sample.tests.isEmpty()) {
            pDoLog(QStringLiteral("ASTM : Pedido %1 encontrado, mas sem exames configurados para o aparelho; "
                                  "respondido como sem pedido")
                       .arg(sample.sampleId));
        } else if (sample.protocolExists) {
            pDoLog(QStringLiteral("ASTM : Pedido encontrado: %1").arg(sample.sampleId));
        } else {
            pDoLog(QStringLiteral("ASTM : Pedido %1 não encontrado").arg(sample.sampleId));
        }
    }
}

// Looks one queried sample up in the LIS database: its order and the tests
// to send. An invalid identifier is logged and left without an order.
void LookUpSample(TClient& pClient, const TConfigValues& pSettings, TParamsToGetQueryResponse& pSample)
{
    pSample.protocolExists = false;
    int materialCode = 0;
    if (!TClient::IsValidSampleId(pSample.sampleId)) {
        pClient.DoLog(QStringLiteral("[AVISO] Id de amostra invalido, ignorado: %1").arg(pSample.sampleId));
        return;
    }
    pClient.DoLog(QString());
    if (pSample.sampleId.size() == kSampleWithMaterialLength) {
        // Order code (7 digits) followed by the material code (4 digits).
        materialCode = pSample.sampleId.mid(kOrderCodeLength).toInt();
        pSample.sampleId = pSample.sampleId.left(kOrderCodeLength);
        pClient.DoLog(QStringLiteral("Código do material extraído do sampleId: (%1)").arg(materialCode));
    }
    pClient.DoLog(QStringLiteral("Código do pedido para busca: (%1)").arg(pSample.sampleId));
    pClient.DoLog(QStringLiteral("-----"));

    const std::unique_ptr<TDataSet> order = pClient.GetProtocolInfo(pSample.sampleId);
    // A query that could not run (the database away, the statement failing)
    // is no "not found": the analyzer would run nothing on a sample that has
    // orders. The message gets no answer, and the analyzer asks again.
    if (!order && TClient::IsValidSampleId(pSample.sampleId)) {
        throw EQueryError(
            QStringLiteral("o banco de dados não respondeu à consulta do pedido %1 (detalhes em myDB.txt)")
                .arg(pSample.sampleId));
    }
    if (pSettings.debugMode && order && order->IsEmpty()) {
        pClient.DoLog(QStringLiteral("Amostra não encontrada"));
    }
    if (order && !order->IsEmpty()) {
        order->First();
        TakeOrder(pSample, *order, materialCode);
    }
    if (pSample.protocolExists) {
        pSample.tests = pClient.GetTestsToSend(pSample.ped_cod, pSample.mat_cod);
    }
}

}  // namespace

void TClient::ProcessQuery()
{
    if (mainBuffer.size() < 2) {
        DoLog(QStringLiteral("[ProcessQuery] Erro: mainBuffer incompleto"));
        return;
    }
    const TSettingsScope scope(querySettings, config.Snapshot());
    if (querySettings->analyzer.corvelId == 0) {
        DoLog(QStringLiteral("[ProcessQuery] Erro: Nenhum aparelho selecionado"));
        mainBuffer.clear();
        return;
    }
    try {
        const std::unique_ptr<TAstmDialect> dialect = CreateDialect();
        if (!dialect) {
            DoLog(QStringLiteral("[ProcessQuery] Erro: nao foi possivel identificar o dialeto da mensagem"));
            mainBuffer.clear();
            return;
        }
        QList<TParamsToGetQueryResponse> samples = QueriedSamples(dialect->ExtractSampleId(mainBuffer), DoLog);
        for (TParamsToGetQueryResponse& sample : samples) {
            // The one entry of a query without identifiers has nothing to look up.
            if (!sample.sampleId.isEmpty()) {
                LookUpSample(*this, *querySettings, sample);
            }
        }
        LogOutcomes(samples, DoLog);
        DoLog(QStringLiteral("ASTM : Gerando resposta..."));
        outputBuffer.append(dialect->BuildResponse(mainBuffer, samples));
        TConnectionCounters::Add(counters->queriesAnswered);
        mainBuffer.clear();
    } catch (const std::exception& error) {
        DoLog(QStringLiteral("TClient.ProcessQuery() -> ERRO: ") + ErrorText(error));
        mainBuffer.clear();
    }
}

// The configured dialect takes precedence; only when FindDialect knows none is it detected from
// mainBuffer, which must therefore still hold the message. Returns null when neither way finds
// one.
std::unique_ptr<TAstmDialect> TClient::CreateDialect()
{
    const auto settings = QuerySettings();
    TAstmDialectClass chosen = FindDialect(settings->analyzer.dialect);
    if (chosen.IsNone()) {
        chosen = DetectLegacyDialect(mainBuffer);
    }
    if (chosen.IsNone()) {
        return nullptr;
    }
    if (settings->debugMode) {
        DoLog(QStringLiteral("Dialeto: %1 (configurado: %2)").arg(chosen.className, settings->analyzer.dialect));
    }
    return chosen.CreateInstance();
}

// Accepts 1 to 18 ASCII digits. The explicit range is narrower than QChar::isDigit(), which also
// accepts digits of other scripts. The empty case needs its own test because all_of is true for an
// empty range.
bool TClient::IsValidSampleId(const QString& pSampleId)
{
    if (pSampleId.isEmpty() || pSampleId.size() > kMaxSampleIdLength) {
        return false;
    }
    return std::all_of(pSampleId.cbegin(), pSampleId.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

std::unique_ptr<TDataSet> TClient::GetProtocolInfo(const QString& pSampleId)
{
    if (!IsValidSampleId(pSampleId)) {
        DoLog(QStringLiteral("TClient.GetProtocolInfo() -> Id de amostra invalido: %1").arg(pSampleId));
        return nullptr;
    }
    const auto settings = QuerySettings();
    const bool hasExams = settings->analyzer.HasExams();
    QString sql;
    if (!hasExams) {
        sql = QStringLiteral(
                  " with   exames as (     select distinct       mla.exa_cod     from       mla_modelolaudo mla "
                  "    where      mla.apa_cod = %1     order by       1   ) ")
                  .arg(settings->analyzer.corvelId);
    }
    // The code passed IsValidSampleId: digits only, safe between the quotes.
    sql +=
        QStringLiteral(" select distinct   ped.ped_cod,   ped.ped_dat,   ped.ped_urg,   cli.cli_cod,   cli.cli_nom,   "
                       "cpf.cpf_dta_nas,   cpf.cpf_sex,   mat.mat_cod,   mat.mat_dsc,   med.med_nom,   grp.grp_dsc "
                       "from   ped_pedidos ped   join cli_clientes cli on cli.cli_cod = ped.cli_cod   join "
                       "cpf_clientepessoafisica cpf on cpf.cli_cod = cli.cli_cod   join exp_examespedidos exp on "
                       "exp.ped_cod = ped.ped_cod   join mat_material mat on mat.mat_cod = exp.mat_cod   left join "
                       "med_medicos med on med.med_cod = ped.med_cod   join grp_grupos grp on grp.grp_cod = "
                       "ped.grp_cod where   ped.ped_cod_vis = '%1' and   (exp.exp_tpo is null or exp.exp_tpo in (1, "
                       "2))")
            .arg(pSampleId);
    if (hasExams) {
        sql += QStringLiteral(" and exp.exa_cod in (%1)").arg(settings->analyzer.GetExamIdsAsCsv());
    } else {
        sql += QStringLiteral(" and exp.exa_cod in (select exa_cod from exames)");
    }
    if (settings->debugMode) {
        DoLog(QStringLiteral("GetProtocolInfo() sql: ") + sql);
    }
    try {
        if (myDB == nullptr) {
            throw EQueryError(QStringLiteral("sem acesso ao banco de dados"));
        }
        if (myDB->Suspended()) {
            throw EQueryError(kDatabaseSuspended);
        }
        std::lock_guard guard(dbLock);
        return myDB->Select(sql, false);
    } catch (const std::exception& error) {
        DoLog(QStringLiteral("TClient.GetProtocolInfo() -> Erro: ") + ErrorText(error));
        return nullptr;
    }
}

// Chooses by the same HasExams() test as GetProtocolInfo. Within ProcessQuery both see one
// snapshot, so the order and its tests are filtered by the same rule.
QStringList TClient::GetTestsToSend(int pPED_COD, int pMAT_COD)
{
    if (QuerySettings()->analyzer.HasExams()) {
        return GetAttributesFromOrderedExams(pPED_COD, pMAT_COD);
    }
    return GetLoadTestsAnalyzerFromDB(pPED_COD, pMAT_COD);
}

namespace {

// The rows of a tests query, run under pDBLock. A query that could not run
// must not pass for an order without tests: that would answer an existing
// order as unknown and the analyzer would run nothing on the sample.
std::unique_ptr<TDataSet>
SelectTests(TMyDB* pMyDB, std::mutex& pDBLock, const QString& pSQL, bool pKeepConnected, int pPED_COD)
{
    if (pMyDB == nullptr) {
        throw EQueryError(QStringLiteral("sem acesso ao banco de dados"));
    }
    if (pMyDB->Suspended()) {
        throw EQueryError(kDatabaseSuspended);
    }
    std::unique_ptr<TDataSet> rows;
    {
        std::lock_guard guard(pDBLock);
        rows = pMyDB->Select(pSQL, pKeepConnected);
    }
    if (!rows) {
        throw EQueryError(
            QStringLiteral("a consulta dos exames do pedido %1 falhou (detalhes em myDB.txt)").arg(pPED_COD));
    }
    return rows;
}

}  // namespace

QStringList TClient::GetAttributesFromOrderedExams(int pPED_COD, int pMAT_COD)
{
    QStringList tests;
    const auto settings = QuerySettings();
    const QString examIds = settings->analyzer.GetExamIdsAsCsv();
    // An empty list would produce "in ()", which is not valid SQL, so the answer is no tests
    // without asking the database.
    if (examIds.isEmpty()) {
        return tests;
    }
    // The values go into a single arg() call, so text inserted for one marker is not searched for
    // the next.
    const QString sql =
        QStringLiteral(" select distinct   exp.exa_cod from   exp_examespedidos exp where   exp.ped_cod = "
                       "%1 and   exp.mat_cod = %2 and   exp.exp_sta = 2 and   (exp.exp_tpo is null or "
                       "exp.exp_tpo in (1, 2)) and   exp.exa_cod in (%3)")
            .arg(QString::number(pPED_COD), QString::number(pMAT_COD), examIds);
    if (settings->debugMode) {
        DoLog(QStringLiteral("GetAttributesFromOrderedExams() sql: ") + sql);
    }
    const std::unique_ptr<TDataSet> rows = SelectTests(myDB, dbLock, sql, false, pPED_COD);
    for (rows->First(); !rows->Eof(); rows->Next()) {
        const QStringList names = settings->analyzer.GetAttributesByExamId(rows->FieldByName(u"exa_cod").AsInteger());
        for (const QString& name : names) {
            // Two exams may share a test, which is sent once with its first spelling: "GLU", "NA"
            // followed by "glu", "K" gives "GLU", "NA", "K".
            if (!tests.contains(name, Qt::CaseInsensitive)) {
                tests.append(name);
            }
        }
    }
    return tests;
}

// Used when no exams are configured: the test names come from the analyzer's models in the
// database, not from the settings. Duplicates are removed by "select distinct" alone, and null or
// empty names are left out by the statement.
QStringList TClient::GetLoadTestsAnalyzerFromDB(int pPED_COD, int pMAT_COD)
{
    QStringList tests;
    const auto settings = QuerySettings();
    const QString sql =
        QStringLiteral(" select distinct   are.are_nom_apa from   exp_examespedidos exp   join exa_exames exa on "
                       "exa.exa_cod = exp.exa_cod   join mla_modelolaudo mla on mla.exa_cod = exp.exa_cod   join "
                       "are_atributosresultado are on     are.exa_cod = mla.exa_cod and     are.mla_cod = mla.mla_cod "
                       "where   exp.ped_cod = %1 and   exp.mat_cod = %2 and   exp.exp_sta = 2 and   (exp.exp_tpo is "
                       "null or exp.exp_tpo in (1, 2)) and   (mla.apa_cod = %3 and mla.mla_tpo_itf = 'A') and   not "
                       "(are.are_nom_apa is null) and (are.are_nom_apa <> '') ")
            .arg(QString::number(pPED_COD), QString::number(pMAT_COD), QString::number(settings->analyzer.corvelId));
    if (settings->debugMode) {
        DoLog(QStringLiteral("GetTestsOfTheProtocol() sql: ") + sql);
    }
    const std::unique_ptr<TDataSet> rows = SelectTests(myDB, dbLock, sql, true, pPED_COD);
    for (rows->First(); !rows->Eof(); rows->Next()) {
        // Cleaning keeps the length and any delimiters, so a code stored as "^^^GLU" passes
        // through unchanged.
        tests.append(CleanTestCode(rows->FieldByName(u"are_nom_apa").AsString()));
    }
    return tests;
}
