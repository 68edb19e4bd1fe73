#pragma once

#include "astm/TAstmDialect.h"

// "astm2": framed records, a header with date and time, and one order record
// with all tests joined.
class TAstm2Dialect : public TAstmDialect
{
public:
    static std::unique_ptr<TAstmDialect> Create();
    QString ClassName() const override;

    bool UsesFrameNumber() const override;
    QString BuildHeader() override;
    QString BuildPatient(const TParamsToGetQueryResponse& pParams, int pSeq) override;
    QStringList BuildOrders(const TParamsToGetQueryResponse& pParams) override;
};
