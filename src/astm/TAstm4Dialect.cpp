/*
 * Supplies the header, patient and order layouts of its own to the base class's BuildResponse, and
 * keeps the base's unnumbered records and its patient record for samples not found.
 */
#include "TAstm4Dialect.h"

#include "astm/AstmTemplates.h"

std::unique_ptr<TAstmDialect> TAstm4Dialect::Create()
{
    return std::make_unique<TAstm4Dialect>();
}

QString TAstm4Dialect::ClassName() const
{
    return QStringLiteral("TAstm4Dialect");
}

QString TAstm4Dialect::BuildHeader()
{
    // H3 already starts with "1H"; numbering the records as well would put a second digit in
    // front.
    return FormatRecord(AstmTemplates::H3, {GetSender(), GetProtocolVersion(), FormatDateTime(Now())});
}

QString TAstm4Dialect::BuildPatient(const TParamsToGetQueryResponse& pParams, int pSeq)
{
    // Unlike the base layout, the birth date carries its time and the group is left out.
    return FormatRecord(AstmTemplates::P4,
                        {QString::number(pSeq),
                         pParams.sampleId,
                         pParams.cli_nom,
                         FormatDateTime(pParams.cpf_dta_nas),
                         pParams.cpf_sex,
                         pParams.med_nom});
}

QStringList TAstm4Dialect::BuildOrders(const TParamsToGetQueryResponse& pParams)
{
    QStringList tests;
    tests.reserve(pParams.tests.size());
    for (const QString& test : pParams.tests) {
        // Each test is wrapped by itself, then repeats are joined: A and B become "^A^^\^B^^".
        tests.append(u'^' + test + QStringLiteral("^^"));
    }
    // The empty text fills the last placeholder of O4; the priority is the template's fixed R.
    return {
        FormatRecord(AstmTemplates::O4, {pParams.sampleId, tests.join(u'\\'), FormatDate(pParams.ped_dat), QString()})};
}

QString TAstm4Dialect::BuildOrderNotFound(const TParamsToGetQueryResponse& pParams)
{
    return FormatRecord(AstmTemplates::ON2, {pParams.sampleId, FormatDateTime(Now())});
}
