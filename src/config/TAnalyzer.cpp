/*
 * Keeps an analyzer's exam list, parses it from legacy text and answers lookups on it. Exams enter
 * through AddExam, called directly or by the legacy parser, which clears the list first. Lookups
 * walk the list in its order, so with duplicate ids the first one answers. Codes stay one string
 * per exam and are split only when asked for.
 */
#include "config/TAnalyzer.h"

#include "util/TString.h"

QStringList TAnalyzerExam::GetAttributesList() const
{
    QStringList result;
    qsizetype start = 0;
    // The index runs one past the end so that the end counts as a separator and the last piece is
    // not lost: "HB, HT;" gives "HB" and "HT", and the empty piece after ";" is dropped.
    for (qsizetype i = 0; i <= attributes.size(); ++i) {
        if (i == attributes.size() || attributes.at(i) == u',' || attributes.at(i) == u';') {
            const QStringView piece = TString::Trim(QStringView(attributes).mid(start, i - start));
            if (!piece.isEmpty()) {
                result.append(piece.toString());
            }
            start = i + 1;
        }
    }
    return result;
}

bool TAnalyzer::HasExams() const
{
    return !exams.isEmpty();
}

void TAnalyzer::ClearExams()
{
    exams.clear();
}

void TAnalyzer::AddExam(int pId, const QString& pDescription, const QString& pAttributes)
{
    exams.append(TAnalyzerExam{pId, pDescription, pAttributes});
}

QString TAnalyzer::GetExamIdsAsCsv() const
{
    QStringList ids;
    for (const TAnalyzerExam& exam : exams) {
        if (exam.id > 0) {
            ids.append(QString::number(exam.id));
        }
    }
    return ids.join(u',');
}

QStringList TAnalyzer::GetAttributesByExamId(int pExamId) const
{
    for (const TAnalyzerExam& exam : exams) {
        if (exam.id == pExamId) {
            return exam.GetAttributesList();
        }
    }
    return {};
}

void TAnalyzer::LoadExamsFromLegacyText(const QString& pExamsIds)
{
    ClearExams();
    if (TString::Trim(pExamsIds).isEmpty()) {
        return;
    }
    // Split at ";" first: a ";" inside brackets ("7[A;B]") ends the piece there.
    const QStringList pieces = pExamsIds.split(u';');
    for (const QString& rawPiece : pieces) {
        const QString piece = TString::Trim(rawPiece);
        if (piece.isEmpty()) {
            continue;
        }
        const qsizetype open = piece.indexOf(u'[');
        const qsizetype close = piece.indexOf(u']');
        QString idText = piece;
        QString attributes;
        if (open >= 0) {
            idText = TString::Trim(piece.left(open));
            // Without a "]" after the "[" the codes run to the end: "20[GLI" gives id 20 and
            // "GLI".
            attributes = close > open ? piece.mid(open + 1, close - open - 1) : piece.mid(open + 1);
        }
        bool isInteger = false;
        const int id = idText.toInt(&isInteger, 10);
        if (isInteger) {
            AddExam(id, QString(), TString::Trim(attributes));
        }
    }
}
