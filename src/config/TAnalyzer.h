#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One LIS exam sent to the analyzer, with the analyzer's test codes for it.
struct TAnalyzerExam
{
    int id = 0;
    QString description;
    QString attributes;  // test codes separated by "," or ";"

    // attributes split at every comma and semicolon, pieces trimmed, empty ones dropped.
    QStringList GetAttributesList() const;

    bool operator==(const TAnalyzerExam&) const = default;
};

// The analyzer this instance serves and its exams, in configured order.
struct TAnalyzer
{
    QString name;
    int corvelId = 0;
    QString dialect = QStringLiteral("auto");
    QString directoryToResults;
    QList<TAnalyzerExam> exams;

    bool HasExams() const;
    void ClearExams();
    void AddExam(int pId, const QString& pDescription, const QString& pAttributes);
    // Ids greater than 0, in order, joined by ","; empty when there is none.
    QString GetExamIdsAsCsv() const;
    // Attribute list of the first exam with that id; empty when none has it.
    QStringList GetAttributesByExamId(int pExamId) const;
    // Replaces exams by those of the legacy text "12[HB,HT];15; 20[GLI".
    void LoadExamsFromLegacyText(const QString& pExamsIds);

    bool operator==(const TAnalyzer&) const = default;
};
