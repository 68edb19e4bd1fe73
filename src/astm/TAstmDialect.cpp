/*
 * Answers an analyzer's query: ExtractSampleId finds the sample identifiers in the received
 * records, and BuildResponse turns the parameters looked up for them into header, patient, order
 * and terminator records. BuildResponse first stores the query's lines and resets the frame
 * number; BuildHeader, BuildOrders and AddRecord depend on that state, so one object serves one
 * response at a time. Derived dialects replace single Build steps and may turn on frame digits.
 */
#include "TAstmDialect.h"

#include "astm/AstmRecords.h"
#include "astm/AstmTemplates.h"
#include "util/TString.h"
#include "util/TWallClock.h"

namespace {

const QString kFieldSeparator = QStringLiteral("|");

}  // namespace

std::unique_ptr<TAstmDialect> TAstmDialect::Create()
{
    return std::make_unique<TAstmDialect>();
}

QString TAstmDialect::ClassName() const
{
    return QStringLiteral("TAstmDialect");
}

bool TAstmDialect::UsesFrameNumber() const
{
    return false;
}

QString TAstmDialect::BuildHeader()
{
    // Sender and version are copied from the query's own header, so headerLine must be set before
    // this runs.
    return FormatRecord(AstmTemplates::H1, {GetSender(), GetProtocolVersion(), FormatDate(Now())});
}

QString TAstmDialect::BuildPatient(const TParamsToGetQueryResponse& pParams, int pSeq)
{
    // FormatRecord matches by position alone, so these seven values must stay in the order of the
    // placeholders in P1.
    return FormatRecord(AstmTemplates::P1,
                        {QString::number(pSeq),
                         pParams.sampleId,
                         pParams.cli_nom,
                         FormatDate(pParams.cpf_dta_nas),
                         pParams.cpf_sex,
                         pParams.med_nom,
                         pParams.grp_dsc});
}

QStringList TAstmDialect::BuildOrders(const TParamsToGetQueryResponse& pParams)
{
    // The astm layout echoes the query's own Q.3 (components and repeats
    // included) instead of the sample identifier, for every sample.
    const QString queryField = TString::GetValueFromSplit(queryLine, kFieldSeparator, 3);
    return {FormatRecord(AstmTemplates::O1,
                         {queryField, JoinTests(pParams.tests), FormatDate(pParams.ped_dat), pParams.ped_urg})};
}

QString TAstmDialect::BuildPatientNotFound(int pSeq)
{
    return FormatRecord(AstmTemplates::PN, {QString::number(pSeq)});
}

QString TAstmDialect::BuildOrderNotFound(const TParamsToGetQueryResponse& pParams)
{
    // The sample identifier goes here because the patient record before it carries nothing but the
    // sequence number.
    return FormatRecord(AstmTemplates::ON1, {pParams.sampleId, FormatDateTime(Now())});
}

QString TAstmDialect::BuildTerminator()
{
    return AstmTemplates::L.toString();
}

// Collects the cleaned field of every Q record, falls back to an O record when none gave one, then
// splits at the repeat sign and drops blanks and duplicates, keeping the order of arrival. A Q
// field of A100\B200\A100 gives A100\B200. The result is empty when no identifier is found.
QString TAstmDialect::ExtractSampleId(const QStringList& pMessage)
{
    QStringList fields;
    for (const QString& line : pMessage) {
        const QString trimmed = TString::Trim(line);
        if (GetRecordType(trimmed) == u'Q') {
            const QString field = CleanSampleField(TString::GetValueFromSplit(trimmed, kFieldSeparator, 3));
            if (!field.isEmpty()) {
                fields.append(field);
            }
        }
    }
    if (fields.isEmpty()) {
        // Analyzers that query with an order record: only the first O counts.
        for (const QString& line : pMessage) {
            const QString trimmed = TString::Trim(line);
            if (GetRecordType(trimmed) == u'O') {
                const QString field = CleanSampleField(TString::GetValueFromSplit(trimmed, kFieldSeparator, 4));
                if (!field.isEmpty()) {
                    fields.append(field);
                }
                // Outside the test for an empty field: a first O record without an identifier ends
                // the search too.
                break;
            }
        }
    }

    QStringList ids;
    for (const QString& field : fields) {
        const QStringList pieces = field.split(u'\\');
        for (const QString& piece : pieces) {
            const QString id = TString::Trim(piece);
            if (!id.isEmpty() && !ids.contains(id)) {
                ids.append(id);
            }
        }
    }
    return ids.join(u'\\');
}

QStringList TAstmDialect::BuildResponse(const QStringList& pMessage,
                                        const QList<TParamsToGetQueryResponse>& pParamsList)
{
    // Header and query are taken by position, as first and second line, not by record type.
    // value() gives an empty string where the message is shorter.
    headerLine = pMessage.value(0);
    queryLine = pMessage.value(1);
    frameNumber = 1;

    QStringList response;
    AddRecord(response, BuildHeader());
    int seq = 0;
    for (const TParamsToGetQueryResponse& params : pParamsList) {
        // Samples that are not found count too, so the patient records are numbered 1, 2, 3 in the
        // order of pParamsList. An empty list leaves just header and terminator.
        ++seq;
        // A known protocol with no tests to run is answered like an unknown one.
        if (params.protocolExists && !params.tests.isEmpty()) {
            AddRecord(response, BuildPatient(params, seq));
            const QStringList orders = BuildOrders(params);
            for (const QString& order : orders) {
                AddRecord(response, order);
            }
        } else {
            AddRecord(response, BuildPatientNotFound(seq));
            AddRecord(response, BuildOrderNotFound(params));
        }
    }
    AddRecord(response, BuildTerminator());
    return response;
}

void TAstmDialect::AddRecord(QStringList& pResponse, const QString& pRecord)
{
    if (!UsesFrameNumber()) {
        pResponse.append(pRecord);
        return;
    }
    pResponse.append(QString::number(frameNumber) + pRecord);
    // Frame digits run from 1 to 7, then 0, then 1 again: the eighth record of a response gets 0.
    frameNumber = (frameNumber + 1) % 8;
}

QString TAstmDialect::GetSender() const
{
    return TString::GetValueFromSplit(headerLine, kFieldSeparator, 5);
}

QString TAstmDialect::GetProtocolVersion() const
{
    return TString::GetValueFromSplit(headerLine, kFieldSeparator, 13);
}

QString TAstmDialect::GetPriority(const TParamsToGetQueryResponse& pParams)
{
    // Anything but "Y", an empty value included, counts as routine. BuildOrders of this class does
    // not use this and writes ped_urg as it is.
    return pParams.ped_urg == u"Y" ? QStringLiteral("S") : QStringLiteral("R");
}

QString TAstmDialect::JoinTests(const QStringList& pTests)
{
    // GLU and URE give GLU^^^^URE. Nothing is put before the first test, so a layout that wants
    // carets there needs them in its template.
    return pTests.join(QStringLiteral("^^^^"));
}

QString TAstmDialect::CleanSampleField(const QString& pField)
{
    const QString result = TString::Trim(TString::RemoveChars(pField, QStringLiteral("\"")));
    if (!result.contains(u'^')) {
        return result;
    }
    // Analyzers put the identifier in varying components (^id, ^^id^, rack^id^pos);
    // the first component of a plausible identifier length is taken.
    const QStringList components = result.split(u'^');
    for (const QString& component : components) {
        const QString trimmed = TString::Trim(component);
        // In R1^12345678^3 the first component is too short, so 12345678 is taken. A field without
        // carets has already been returned above, whatever its length.
        if (trimmed.size() >= 4 && trimmed.size() <= 11) {
            return trimmed;
        }
    }
    // No component has 4 to 11 characters: the whole field is kept, carets included.
    return result;
}

// Fills the template in one pass, so a "%s" inside a value is copied as text and not filled in
// turn. "%s" and "%d" are treated alike, since numbers arrive already as text. A placeholder
// without a value becomes empty, surplus values are ignored, and any other "%" is copied.
QString TAstmDialect::FormatRecord(QStringView pTemplate, std::initializer_list<QString> pValues)
{
    QString result;
    result.reserve(pTemplate.size() + 64);
    auto value = pValues.begin();
    for (qsizetype i = 0; i < pTemplate.size(); ++i) {
        const QChar c = pTemplate.at(i);
        if (c == u'%' && i + 1 < pTemplate.size() && (pTemplate.at(i + 1) == u's' || pTemplate.at(i + 1) == u'd')) {
            if (value != pValues.end()) {
                result.append(*value);
                ++value;
            }
            // Steps over the letter; the loop's own increment steps over the percent sign.
            ++i;
            continue;
        }
        result.append(c);
    }
    return result;
}

// A stored midnight on the day daylight saving time begins (Brazil moved its
// clocks at 00:00) is no instant of local time, so QDateTime calls it invalid;
// it still holds the stored date and time, which are what the record carries.
// Only a value without a date is empty.
QString TAstmDialect::FormatDate(const QDateTime& pValue)
{
    const QDateTime value = pValue.date().isValid() ? pValue : TParamsToGetQueryResponse::ZeroDate();
    return value.date().toString(u"yyyyMMdd");
}

QString TAstmDialect::FormatDateTime(const QDateTime& pValue)
{
    // A missing date is replaced as in FormatDate, and the time then comes from the replacement as
    // well. 5 March 2024, 14:07:09 gives 20240305140709.
    const QDateTime value = pValue.date().isValid() ? pValue : TParamsToGetQueryResponse::ZeroDate();
    return value.date().toString(u"yyyyMMdd") + value.time().toString(u"HHmmss");
}

QDateTime TAstmDialect::Now()
{
    return TWallClock::CurrentDateTime();
}
