/*
 * Builds the patient, order and order-not-found records in which this dialect differs from
 * TAstm2Dialect, each by filling a template whose placeholders fix the order of the values.
 */
#include "TMiuraDialect.h"

#include "astm/AstmTemplates.h"

std::unique_ptr<TAstmDialect> TMiuraDialect::Create()
{
    return std::make_unique<TMiuraDialect>();
}

QString TMiuraDialect::ClassName() const
{
    return QStringLiteral("TMiuraDialect");
}

QString TMiuraDialect::BuildPatient(const TParamsToGetQueryResponse& pParams, int pSeq)
{
    return FormatRecord(AstmTemplates::P3,
                        {QString::number(pSeq),
                         pParams.sampleId,
                         pParams.cli_nom,
                         FormatDateTime(pParams.cpf_dta_nas),
                         pParams.cpf_sex,
                         pParams.med_nom,
                         pParams.grp_dsc});
}

QStringList TMiuraDialect::BuildOrders(const TParamsToGetQueryResponse& pParams)
{
    const QString priority = GetPriority(pParams);
    // The zeros stand for midnight and complete the 14-digit form: an order of 5 March 2024,
    // 09:30, gives 20240305000000.
    const QString orderDate = FormatDate(pParams.ped_dat) + QStringLiteral("000000");
    QStringList orders;
    orders.reserve(pParams.tests.size());
    for (qsizetype i = 0; i < pParams.tests.size(); ++i) {
        // Order records are numbered from 1 within the sample and differ only in number and test;
        // a sample without tests gives an empty list.
        orders.append(FormatRecord(
            AstmTemplates::O3,
            {QString::number(i + 1), pParams.sampleId, pParams.tests.at(i), priority, orderDate, QStringLiteral("S")}));
    }
    return orders;
}

QString TMiuraDialect::BuildOrderNotFound(const TParamsToGetQueryResponse& pParams)
{
    return FormatRecord(AstmTemplates::ON2, {pParams.sampleId, FormatDateTime(Now())});
}
