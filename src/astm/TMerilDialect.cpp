/*
 * Fills the header and order templates of a dialect that takes its other records from
 * TAstm4Dialect; the values must stand in the order of the template's placeholders.
 */
#include "TMerilDialect.h"

#include "astm/AstmTemplates.h"

std::unique_ptr<TAstmDialect> TMerilDialect::Create()
{
    return std::make_unique<TMerilDialect>();
}

QString TMerilDialect::ClassName() const
{
    return QStringLiteral("TMerilDialect");
}

bool TMerilDialect::UsesFrameNumber() const
{
    return true;
}

QString TMerilDialect::BuildHeader()
{
    return FormatRecord(AstmTemplates::H2, {GetSender(), GetProtocolVersion(), FormatDateTime(Now())});
}

QStringList TMerilDialect::BuildOrders(const TParamsToGetQueryResponse& pParams)
{
    // All tests go into this one order record, joined by JoinTests.
    return {FormatRecord(AstmTemplates::O5,
                         {pParams.sampleId, JoinTests(pParams.tests), FormatDate(pParams.ped_dat), QString()})};
}
