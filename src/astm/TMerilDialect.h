#pragma once

#include "astm/TAstm4Dialect.h"

// "meril": the astm4 layout with frame digits, the astm2 header and the
// specimen suffix "^01" in the order record.
class TMerilDialect : public TAstm4Dialect
{
public:
    static std::unique_ptr<TAstmDialect> Create();
    QString ClassName() const override;

    bool UsesFrameNumber() const override;
    QString BuildHeader() override;
    QStringList BuildOrders(const TParamsToGetQueryResponse& pParams) override;
};
