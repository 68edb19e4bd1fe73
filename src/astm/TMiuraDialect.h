#pragma once

#include "astm/TAstm2Dialect.h"

// "miura": the astm2 layout with one order record per test.
class TMiuraDialect : public TAstm2Dialect
{
public:
    static std::unique_ptr<TAstmDialect> Create();
    QString ClassName() const override;

    QString BuildPatient(const TParamsToGetQueryResponse& pParams, int pSeq) override;
    QStringList BuildOrders(const TParamsToGetQueryResponse& pParams) override;
    QString BuildOrderNotFound(const TParamsToGetQueryResponse& pParams) override;
};
