#pragma once

#include "astm/TAstmDialect.h"

// "astm4": records without frame digits except the header's own "1H", a QA
// header and the 35-field patient record.
class TAstm4Dialect : public TAstmDialect
{
public:
    static std::unique_ptr<TAstmDialect> Create();
    QString ClassName() const override;

    QString BuildHeader() override;
    QString BuildPatient(const TParamsToGetQueryResponse& pParams, int pSeq) override;
    QStringList BuildOrders(const TParamsToGetQueryResponse& pParams) override;
    QString BuildOrderNotFound(const TParamsToGetQueryResponse& pParams) override;
};
