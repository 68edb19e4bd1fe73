/*
 * Drives many simulated analyzers against a host at once and judges both what it answers and what
 * it writes. Run gives each analyzer a thread with its own simulator and report, then merges the
 * reports under one lock. Samples, messages and expected file bytes are computed from the
 * analyzer's number, the message's index and the run's tag, so a failure can be traced to its
 * message. The report lists the acknowledged result messages, which CheckFiles then compares with
 * the folder, so it belongs after Run. Separate helpers count a process's threads and descriptors
 * and pick lines from a log.
 */
#include "TLoadRun.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <unistd.h>

#include "astm/AstmRecords.h"
#include "util/TTextCodec.h"

using namespace Qt::Literals::StringLiterals;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const QString kLostLinesReport = QStringLiteral("[LOG] ");

namespace {

// A record as the analyzer read it, without the frame number that a host
// numbering its plain lines puts in front ("1H|...").
QString WithoutFrameNumber(const QString& pRecord)
{
    // Frame numbers run from 0 to 7. "3O|1|" becomes "O|1|", while "H|" is left alone because it
    // does not begin with a digit.
    if (pRecord.size() > 2 && pRecord.at(0) >= u'0' && pRecord.at(0) <= u'7' && pRecord.at(1).isLetter()
        && pRecord.at(2) == u'|') {
        return pRecord.mid(1);
    }
    return pRecord;
}

// Index 0 is the record type: in "O|1|X||Y", field 2 is X and field 4 is Y. A field past the end
// gives an empty string, so short records need no check of their own.
QString Field(const QString& pRecord, int pIndex)
{
    return pRecord.section(u'|', pIndex, pIndex);
}

QString Shown(const QStringList& pRecords)
{
    return u'[' + pRecords.join(u" / "_s) + u']';
}

QStringList Ids(const QList<TDemoSample>& pSamples)
{
    QStringList ids;
    for (const TDemoSample& sample : pSamples) {
        ids.append(sample.id);
    }
    return ids;
}

// One analyzer's whole session: its queries and result messages interleaved.
TLoadReport RunAnalyzer(const TLoadOptions& pOptions, int pAnalyzer)
{
    TLoadReport report;
    TSimOptions options;
    options.host = pOptions.host;
    options.port = pOptions.port;
    options.plain = pAnalyzer % 2 == 1;
    const int every = pOptions.byteByByteEvery;
    // Dividing by two gives both analyzers of a pair the same choice, so each protocol is also
    // tried byte by byte. With a group size of 4, pairs 3 and 7 are chosen, which are analyzers 6,
    // 7, 14 and 15. The test for a positive size comes first and keeps zero out of the modulo.
    options.byteByByte = every > 0 && (pAnalyzer / 2) % every == every - 1;
    options.delayMs = options.byteByByte ? pOptions.byteDelayMs : 0;
    options.sender = QStringLiteral("quillon-load");
    options.senderMs = pOptions.senderMs;
    options.receiverMs = pOptions.receiverMs;
    options.encoding = pOptions.encoding;
    report.byteByByte = options.byteByByte ? 1 : 0;
    const QString who = QStringLiteral("analyzer %1 (%2%3)")
                            .arg(QString::number(pAnalyzer),
                                 options.plain ? u"plain"_s : u"flow control"_s,
                                 options.byteByByte ? u", byte by byte"_s : QString());

    TAnalyzerSim sim(options);
    // The shorter of the two series just stops early: 2 queries and 5 results make five rounds,
    // the last three with results only.
    const int rounds = std::max(pOptions.queries, pOptions.results);
    for (int i = 0; i < rounds; ++i) {
        if (i < pOptions.queries) {
            const QList<TDemoSample> samples = TLoadRun::SamplesOfQuery(pAnalyzer, i);
            ++report.queries;
            const auto asked = std::chrono::steady_clock::now();
            const TSimResult result = sim.Query(Ids(samples));
            // Recorded before the outcome is looked at, so failed and timed-out queries count
            // towards the slowest as well.
            report.slowestQueryMs = std::max<qint64>(
                report.slowestQueryMs,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                    .count());
            const QString what =
                QStringLiteral("%1, query %2 (%3)").arg(who, QString::number(i), Ids(samples).join(u' '));
            if (result.Ok()) {
                // Counted even if the answer proves wrong, because the message itself was
                // delivered; the fault goes to the errors.
                ++report.messages;
                const QString fault = TLoadRun::CheckAnswer(samples, result.records, pOptions.rule);
                if (fault.isEmpty()) {
                    ++report.answers;
                } else {
                    report.errors.append(what + u": "_s + fault);
                }
            } else if (pOptions.rule == TAnswerRule::DatabaseAway && result.outcome == soTimeout
                       && result.error.startsWith(u"no answer from the host"_s)) {
                // The message went through; no answer is one of the two
                // outcomes allowed while the database is away.
                ++report.messages;
                // Only a timeout whose text begins with the words tested above gets here. That
                // text has to stay in step with the simulator's, or permitted silences would be
                // reported as errors.
                ++report.unanswered;
            } else {
                report.errors.append(what + u": "_s + result.error);
            }
        }
        if (i < pOptions.results) {
            const QStringList records = TLoadRun::ResultMessage(pOptions.tag, pAnalyzer, i);
            const TSimResult result = sim.SendResults(records);
            if (result.Ok()) {
                ++report.messages;
                ++report.results;
                // Only acknowledged messages are listed, so CheckFiles demands no file for a
                // failed one. If the host wrote a file for it all the same, that file turns up
                // there as unaccounted for.
                report.sent.append({TLoadRun::ResultSampleId(pOptions.tag, pAnalyzer, i),
                                    TLoadRun::ResultFileContent(records, !options.plain),
                                    !options.plain});
            } else {
                report.errors.append(QStringLiteral("%1, result %2: %3").arg(who, QString::number(i), result.error));
            }
        }
    }
    sim.Close();
    return report;
}

}  // namespace

// Counts add up, but the slowest query is a maximum. Errors and sent messages are appended in the
// order in which reports are merged, not by analyzer number.
void TLoadReport::Merge(const TLoadReport& pOther)
{
    messages += pOther.messages;
    queries += pOther.queries;
    answers += pOther.answers;
    unanswered += pOther.unanswered;
    results += pOther.results;
    byteByByte += pOther.byteByByte;
    slowestQueryMs = std::max(slowestQueryMs, pOther.slowestQueryMs);
    errors += pOther.errors;
    sent += pOther.sent;
}

// The table is a local static, whose initialization C++ guards against concurrent first calls; the
// analyzer threads reach it through SamplesOfQuery. Tests must be listed in sorted order, because
// CheckAnswer compares them with a sorted list.
const QList<TDemoSample>& TLoadRun::DemoSamples()
{
    // tools/demo/demo-data.sql: the names without accents and cut to 20
    // characters, the tests as the analyzer's report models name them.
    static const QList<TDemoSample> kSamples = {
        {u"1000001"_s, u"1000001"_s, u"MARIA JOSE DA CONCEI"_s, {u"CREA"_s, u"GLU"_s}},
        {u"1000002"_s, u"1000002"_s, u"JOAO PEDRO ASSUNCAO"_s, {u"AST"_s, u"CHOL"_s}},
        {u"1000003"_s, u"1000003"_s, u"ANTONIO CARLOS BRAGA"_s, {u"GLU"_s, u"UREA"_s}},
        // Only an exam typed by hand: a sample without an order.
        {u"1000004"_s, u"1000004"_s, {}, {}},
        // The order 1000001 with material 1 (serum).
        {u"10000010001"_s, u"1000001"_s, u"MARIA JOSE DA CONCEI"_s, {u"CREA"_s, u"GLU"_s}},
        // The order 1000002 has nothing on material 2.
        {u"10000020002"_s, u"1000002"_s, {}, {}},
        {u"9999999"_s, u"9999999"_s, {}, {}},
    };
    return kSamples;
}

QList<TDemoSample> TLoadRun::SamplesOfQuery(int pAnalyzer, int pQuery)
{
    const QList<TDemoSample>& all = DemoSamples();
    // Analyzer 2 with query 3 gives a count of 3 and a first index of 2, so it asks for entries 2,
    // 4 and 6. Stepping by two through seven entries cannot repeat a sample within three picks; a
    // change in the table's size has to preserve that.
    const int count = 1 + (pAnalyzer + pQuery) % 3;
    const int first = (pAnalyzer * 3 + pQuery) % int(all.size());
    QList<TDemoSample> samples;
    for (int i = 0; i < count; ++i) {
        samples.append(all.at((first + i * 2) % all.size()));
    }
    return samples;
}

// Stops at the first fault and returns its description along with the records. Samples and patient
// records are matched by position, so the answer must keep the order of the query.
QString TLoadRun::CheckAnswer(const QList<TDemoSample>& pSamples, const QStringList& pRecords, TAnswerRule pRule)
{
    QStringList records;
    for (const QString& record : pRecords) {
        records.append(WithoutFrameNumber(record));
    }
    // The test for an empty list has to come first, since first and last need at least one record.
    if (records.isEmpty() || GetRecordType(records.first()) != u'H' || GetRecordType(records.last()) != u'L') {
        return u"the answer does not run from a header to a terminator record: "_s + Shown(records);
    }
    // One patient record per sample, each followed by its order records.
    QList<QStringList> patients;
    for (const QString& record : records) {
        const QChar type = GetRecordType(record);
        if (type == u'P') {
            patients.append({record});
        } else if (type == u'O' && !patients.isEmpty()) {
            // Order records ahead of any patient record are dropped, and record types other than
            // these two are passed over.
            patients.last().append(record);
        }
    }
    // Equal sizes are what allows the loop below to index patients with the sample's position.
    if (patients.size() != pSamples.size()) {
        return QStringLiteral("%1 patient records for %2 samples: %3")
            .arg(patients.size())
            .arg(pSamples.size())
            .arg(Shown(records));
    }
    for (qsizetype i = 0; i < pSamples.size(); ++i) {
        const TDemoSample& sample = pSamples.at(i);
        const QStringList& group = patients.at(i);
        const QString& patient = group.first();
        if (group.size() < 2) {
            return QStringLiteral("no order record for sample %1: %2").arg(sample.id, Shown(records));
        }
        const QString& order = group.at(1);
        // Skipping empty parts turns "^^^GLU^^^^CREA" into GLU and CREA; sorting then makes the
        // order in which the host lists them irrelevant.
        QStringList tests = Field(order, 4).split(u'^', Qt::SkipEmptyParts);
        tests.sort();
        // Under DatabaseAway even a sample that has an order must come back bare, so it takes the
        // other branch.
        if (pRule == TAnswerRule::Database && sample.Found()) {
            if (Field(patient, 4) != sample.orderCode || !Field(patient, 5).contains(sample.patient)
                || tests != sample.tests) {
                return QStringLiteral("sample %1 not answered as the order %2 of %3 with the tests %4: %5")
                    .arg(sample.id, sample.orderCode, sample.patient, sample.tests.join(u','), Shown(records));
            }
        } else {
            // A sample without an order: "P|n" alone, and an order record that
            // names the sample and orders nothing.
            const bool bare =
                patient.section(u'|', 2).remove(u'|').isEmpty() && Field(patient, 1) == QString::number(i + 1);
            // For the second sample "P|2" and "P|2|||" are both bare, since the bars are removed
            // before the test, but "P|2||X" is not. The order record need only contain the order
            // code, so 10000020002 passes for 1000002.
            if (!bare || !Field(order, 2).contains(sample.orderCode) || !tests.isEmpty()) {
                return QStringLiteral("sample %1 not answered as a sample without an order: %2")
                    .arg(sample.id, Shown(records));
            }
        }
    }
    return {};
}

// Tag LDX, analyzer 5 and index 12 give "LDX-A005-R0012". The widths are minimums: analyzer 1000
// becomes "A1000" and is not cut.
QString TLoadRun::ResultSampleId(const QString& pTag, int pAnalyzer, int pIndex)
{
    return QStringLiteral("%1-A%2-R%3")
        .arg(pTag)
        .arg(pAnalyzer, 3, 10, QLatin1Char('0'))
        .arg(pIndex, 4, 10, QLatin1Char('0'));
}

QStringList TLoadRun::ResultMessage(const QString& pTag, int pAnalyzer, int pIndex)
{
    const QString id = ResultSampleId(pTag, pAnalyzer, pIndex);
    // Stays between 70 and 159: analyzer 2 with index 3 gives 70 + 83 = 153.
    const QString value = QString::number(70 + (pAnalyzer * 31 + pIndex * 7) % 90);
    // The comment record carries accented letters, so a mistake in text encoding shows up as
    // differing bytes in CheckFiles.
    return {u"H|\\^&|||quillon-load|||||||P|1"_s,
            u"P|1||"_s + id,
            QStringLiteral("O|1|%1||^^^GLU^^^^CREA").arg(id),
            QStringLiteral("R|1|^^^GLU|%1|mg/dL||N||F").arg(value),
            QStringLiteral("R|2|^^^CREA|0.%1|mg/dL||N||F").arg(pIndex % 10 + 6),
            QStringLiteral("C|1|L|Observação: amostra %1 do analisador %2").arg(pIndex).arg(pAnalyzer),
            u"L|1|N"_s};
}

QByteArray TLoadRun::ResultFileContent(const QStringList& pRecords, bool pFlowControl)
{
    QString text;
    for (qsizetype i = 0; i < pRecords.size(); ++i) {
        if (pFlowControl) {
            // Numbering starts at 1 and wraps through 0: the seventh record gets 7, the eighth 0
            // and the ninth 1.
            text += QString::number((i + 1) % 8);
        }
        text += pRecords.at(i) + u"\r\n"_s;
    }
    // The expected file is in the ANSI encoding whichever encoding the analyzer used to send the
    // records.
    return TTextCodec::EncodeAnsi(text);
}

TFileCheck
TLoadRun::CheckFiles(const QString& pFolder, const QString& pTag, const QList<TSentResult>& pSent, int pLimitMs)
{
    const QDir folder(pFolder);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pLimitMs);
    auto missing = [&] {
        return std::count_if(pSent.begin(), pSent.end(), [&](const TSentResult& pResult) {
            return !QFileInfo::exists(folder.filePath(pResult.sampleId + u".astm"_s));
        });
    };
    // Polls for existence only; contents are compared afterwards. At the deadline the check goes
    // ahead, and files still absent become errors. With nothing sent there is no wait at all.
    while (missing() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    TFileCheck check;
    // Listed once, after the wait; each expected name is then crossed off, and what remains is
    // unaccounted for. The tag becomes part of a wildcard pattern, so an empty one would match
    // every file in the folder.
    QStringList files = folder.entryList({pTag + u'*'}, QDir::Files);
    for (const TSentResult& result : pSent) {
        const QString name = result.sampleId + u".astm"_s;
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            check.errors.append(QStringLiteral("result %1: no file %2").arg(result.sampleId, file.fileName()));
            continue;
        }
        // Crossed off before the bytes are compared, so a file with wrong content is not also
        // reported as an extra one.
        files.removeOne(name);
        const QByteArray content = file.readAll();
        if (content == result.content) {
            ++check.right;
            continue;
        }
        check.errors.append(QStringLiteral("result %1: %2 holds %3 bytes that differ from the %4 sent")
                                .arg(result.sampleId, file.fileName())
                                .arg(content.size())
                                .arg(result.content.size()));
    }
    // A copy with a suffix ("-01"), or a message the run does not know of.
    for (const QString& extra : std::as_const(files)) {
        check.errors.append(QStringLiteral("a file of this run that no message accounts for (delivered twice?): %1")
                                .arg(folder.filePath(extra)));
    }
    return check;
}

// Settings other than the four listed fall back to Windows-1252.
TSimEncoding TLoadRun::EncodingOfSetting(int pSetting)
{
    switch (pSetting) {
    case 10:
        return seAscii;
    case 20:
        return seUtf8;
    case 30:
        return seUtf16;
    case 40:
        return seLatin1;
    default:
        return seWin1252;
    }
}

QString TLoadRun::NewTag()
{
    // At 10:20:30 with the random number 0xa1f the tag is LD1020300A1F. The random part tells
    // apart runs started within the same second.
    return QStringLiteral("LD%1%2")
        .arg(QDateTime::currentDateTime().toString(u"HHmmss"_s))
        .arg(QRandomGenerator::global()->bounded(0x10000), 4, 16, QLatin1Char('0'))
        .toUpper();
}

TLoadReport TLoadRun::Run(const TLoadOptions& pOptions)
{
    TLoadReport total;
    std::mutex merging;
    std::vector<std::thread> threads;
    // Without the lower bound a negative count would turn into a huge size_t.
    threads.reserve(size_t(std::max(0, pOptions.analyzers)));
    for (int a = 0; a < pOptions.analyzers; ++a) {
        // The analyzer's number is captured by value because the loop goes on changing it while
        // the threads run.
        threads.emplace_back([&, a] {
            const TLoadReport report = RunAnalyzer(pOptions, a);
            // Taken only once the session is over, so analyzers never wait for each other while
            // talking to the host.
            const std::lock_guard lock(merging);
            total.Merge(report);
        });
    }
    // The threads hold references to the options, the mutex and the total, so all must end before
    // this function returns.
    for (std::thread& thread : threads) {
        thread.join();
    }
    return total;
}

TProcessFigures TProcessFigures::Of(qint64 pPid)
{
    TProcessFigures figures;
    QFile status(QStringLiteral("/proc/%1/status").arg(pPid));
    // If the process is gone the figures stay at -1, and Ok returns false.
    if (!status.open(QIODevice::ReadOnly)) {
        return figures;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:")) {
            figures.threads = line.mid(8).trimmed().toInt();
        }
    }
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pPid));
    if (descriptors.exists()) {
        // Descriptors are links, and those to sockets or pipes lead to no real path; QDir leaves
        // such entries out unless System is given.
        const QStringList entries = descriptors.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        figures.descriptors = int(entries.size());
        figures.sockets = 0;
        for (const QString& entry : entries) {
            char target[64] = {};
            const QByteArray link = QFile::encodeName(descriptors.filePath(entry));
            // readlink adds no terminator, hence the explicit size. A descriptor closed since the
            // listing gives -1 and is not counted as a socket. Cutting a long target is harmless,
            // as only its beginning is compared.
            const ssize_t size = ::readlink(link.constData(), target, sizeof target - 1);
            figures.sockets += size > 0 && QByteArrayView(target, size).startsWith("socket:") ? 1 : 0;
        }
    }
    return figures;
}

QStringList LogLinesSince(const QString& pFileName, const QDateTime& pSince)
{
    QFile file(pFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Log stamps have whole seconds. With a start of 10:20:30.700, a line stamped 10:20:30 would
    // otherwise be dropped; the price is that lines from earlier in that second are included.
    const QDateTime since = pSince.addMSecs(-pSince.time().msec());
    QStringList lines;
    for (const QString& line : TTextCodec::DecodeAnsi(file.readAll()).split(u"\r\n"_s)) {
        // The stamp takes up the first 19 characters. Lines without a valid one, such as the empty
        // piece after the last line break, are skipped.
        const QDateTime stamp = QDateTime::fromString(line.left(19), u"dd/MM/yyyy HH:mm:ss"_s);
        if (stamp.isValid() && stamp >= since) {
            lines.append(line);
        }
    }
    return lines;
}

QStringList ErrorLines(const QStringList& pLines)
{
    // The word boundaries accept "Erro:" but not "erros".
    static const QRegularExpression kError(u"\\berro\\b"_s, QRegularExpression::CaseInsensitiveOption);
    QStringList errors;
    for (const QString& line : pLines) {
        // A stamped log line, or a line of Quillon's output (no stamp).
        const QString text = line.contains(u'\t') ? line.section(u'\t', 1) : line;
        if (kError.match(line).hasMatch() && !text.startsWith(kLostLinesReport)) {
            errors.append(line);
        }
    }
    return errors;
}

int LostLogLines(const QStringList& pLines)
{
    int lost = 0;
    for (const QString& line : pLines) {
        // A line without a tab gives an empty text here and adds nothing.
        const QString text = line.section(u'\t', 1);
        if (text.startsWith(kLostLinesReport)) {
            // "[LOG] 12 mensagem(ns)" adds 12: the prefix includes its trailing space, so the
            // first word after it is the number. A word that is no number adds 0.
            lost += text.mid(kLostLinesReport.size()).section(u' ', 0, 0).toInt();
        }
    }
    return lost;
}
