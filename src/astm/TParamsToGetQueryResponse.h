#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>

// One queried sample with what the LIS holds for it. Filled by host query
// processing, read by the answer builders of TAstmDialect. A plain value.
struct TParamsToGetQueryResponse
{
    // The date the LIS leaves for an empty date column: 30 December 1899, midnight.
    static QDateTime ZeroDate() { return QDateTime(QDate(1899, 12, 30), QTime(0, 0)); }

    bool protocolExists = false;
    QString sampleId;
    QString messageId;
    QString queryId;
    QString protocolVersion;
    QString encoding;
    qint32 ped_cod = 0;
    QDateTime ped_dat = ZeroDate();
    QString ped_urg;
    qint32 cli_cod = 0;
    QString cli_nom;
    QDateTime cpf_dta_nas = ZeroDate();
    QString cpf_sex;
    qint32 mat_cod = 0;
    QString mat_dsc;
    QString med_nom;
    QString grp_dsc;
    QStringList tests;
};
