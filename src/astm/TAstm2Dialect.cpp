/*
 * Fills the second set of record templates for the response that TAstmDialect::BuildResponse
 * assembles. Not-found records, terminator and sample extraction stay those of the base class.
 */
#include "TAstm2Dialect.h"

#include "astm/AstmTemplates.h"

std::unique_ptr<TAstmDialect> TAstm2Dialect::Create()
{
    return std::make_unique<TAstm2Dialect>();
}

QString TAstm2Dialect::ClassName() const
{
    return QStringLiteral("TAstm2Dialect");
}

bool TAstm2Dialect::UsesFrameNumber() const
{
    // Makes AddRecord put the running digit before every record, which is why these templates
    // start with the bare type letter.
    return true;
}

QString TAstm2Dialect::BuildHeader()
{
    return FormatRecord(AstmTemplates::H2, {GetSender(), GetProtocolVersion(), FormatDateTime(Now())});
}

QString TAstm2Dialect::BuildPatient(const TParamsToGetQueryResponse& pParams, int pSeq)
{
    // Values fill the placeholders of P2 strictly by position, so their order here must follow the
    // template.
    return FormatRecord(AstmTemplates::P2,
                        {QString::number(pSeq),
                         pParams.sampleId,
                         pParams.cli_nom,
                         FormatDate(pParams.cpf_dta_nas),
                         pParams.cpf_sex,
                         pParams.med_nom,
                         pParams.grp_dsc});
}

// Two tests A and B travel in one record as "A^^^^B", and the date as eight digits followed by six
// zeros.
QStringList TAstm2Dialect::BuildOrders(const TParamsToGetQueryResponse& pParams)
{
    // The order date travels as a date and time of midnight, whatever its stored time.
    return {FormatRecord(AstmTemplates::O2,
                         {pParams.sampleId,
                          JoinTests(pParams.tests),
                          GetPriority(pParams),
                          FormatDate(pParams.ped_dat) + QStringLiteral("000000"),
                          QStringLiteral("S")})};
}
