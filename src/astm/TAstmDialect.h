#pragma once

#include <initializer_list>
#include <memory>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "astm/TParamsToGetQueryResponse.h"

// The plain ASTM answer layout ("astm") and the base of every dialect: record
// helpers, extraction of the queried samples and the assembly of a host query
// answer. An instance serves one connection thread; the builders never log and
// never fail on missing values (they give empty fields).
class TAstmDialect
{
public:
    virtual ~TAstmDialect() = default;

    static std::unique_ptr<TAstmDialect> Create();
    virtual QString ClassName() const;

    virtual bool UsesFrameNumber() const;
    virtual QString BuildHeader();
    virtual QString BuildPatient(const TParamsToGetQueryResponse& pParams, int pSeq);
    virtual QStringList BuildOrders(const TParamsToGetQueryResponse& pParams);
    virtual QString BuildPatientNotFound(int pSeq);
    virtual QString BuildOrderNotFound(const TParamsToGetQueryResponse& pParams);
    virtual QString BuildTerminator();
    // The queried sample identifiers of a query message, joined with "\".
    virtual QString ExtractSampleId(const QStringList& pMessage);

    // The whole answer to pMessage, one record a line, one patient (or not-found
    // pair) per entry of pParamsList.
    QStringList BuildResponse(const QStringList& pMessage, const QList<TParamsToGetQueryResponse>& pParamsList);

    // Appends pRecord, with the frame digit in front in dialects that use one.
    void AddRecord(QStringList& pResponse, const QString& pRecord);
    QString GetSender() const;
    QString GetProtocolVersion() const;
    static QString GetPriority(const TParamsToGetQueryResponse& pParams);
    static QString JoinTests(const QStringList& pTests);
    static QString CleanSampleField(const QString& pField);

protected:
    // pTemplate with each "%s" or "%d" replaced, in one pass, by the next value.
    static QString FormatRecord(QStringView pTemplate, std::initializer_list<QString> pValues);
    // "yyyymmdd" and "yyyymmddhhmmss"; a value without a date is written as the zero date.
    static QString FormatDate(const QDateTime& pValue);
    static QString FormatDateTime(const QDateTime& pValue);
    // The time every record that carries the current time reads.
    static QDateTime Now();

    QString headerLine;
    QString queryLine;

private:
    qint32 frameNumber = 0;
};
