#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "TAnalyzerSim.h"

// One sample of the demonstration database (quillon-demo) and what Quillon must
// answer for it: the order found with the analyzer's tests, or a sample
// without an order.
struct TDemoSample
{
    QString id;         // as the analyzer sends it
    QString orderCode;  // the order searched (the first 7 digits of an 11-digit id)
    QString patient;    // the name as answered (no accents, cut to 20); empty: not found
    QStringList tests;  // the analyzer's tests, sorted; empty: not found
    bool Found() const { return !tests.isEmpty(); }
};

// What a run expects from Quillon's answers.
enum class TAnswerRule
{
    // Every query answered from the database: each sample as the demo data says.
    Database,
    // The database cannot be reached: each query answered with every sample
    // not found, or not answered at all.
    DatabaseAway,
};

struct TLoadOptions
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 6000;
    int analyzers = 64;
    int queries = 100;  // host queries per analyzer
    int results = 100;  // result messages per analyzer
    // Analyzers alternate: even ones use flow control (ENQ, frames, EOT), odd
    // ones plain record lines. Of every pair group of this size, the last pair
    // sends one byte per write (0: none byte by byte).
    int byteByByteEvery = 4;
    int byteDelayMs = 0;  // pause before each byte of a byte-by-byte analyzer
    // The E1381 timers of the analyzers (the answer to a query included).
    int senderMs = 15000;
    int receiverMs = 30000;
    TAnswerRule rule = TAnswerRule::Database;
    // The analyzers' text encoding: the one of Quillon's setting (see
    // EncodingOfSetting).
    TSimEncoding encoding = seUtf8;
    // Makes the sample identifiers of the result messages unique to this run,
    // so that its files are told from older ones; letters, digits and "-".
    QString tag;
};

// A result message sent, and the file Quillon must write for it.
struct TSentResult
{
    QString sampleId;
    QByteArray content;  // the bytes of the result file
    bool flowControl = false;
};

// What the check of the result files found.
struct TFileCheck
{
    int right = 0;
    QStringList errors;
};

struct TLoadReport
{
    int messages = 0;           // messages sent and acknowledged (queries and results)
    int queries = 0;            // host queries sent
    int answers = 0;            // answers received and found right
    int unanswered = 0;         // queries without an answer (allowed with DatabaseAway only)
    int results = 0;            // result messages sent
    int byteByByte = 0;         // analyzers that sent one byte per write
    qint64 slowestQueryMs = 0;  // the longest a query waited for its answer (a figure, not a check)
    QStringList errors;         // every failure, one line each
    QList<TSentResult> sent;

    void Merge(const TLoadReport& pOther);
};

// Runs simulated analyzers (quillon-sim's TAnalyzerSim, one thread each)
// against a Quillon answering from the demonstration database, and checks what
// it answers and the result files it writes. Blocking; safe to call from any
// thread that is not Quillon's.
class TLoadRun final
{
public:
    TLoadRun() = delete;

    // The demonstration samples the queries ask for.
    static const QList<TDemoSample>& DemoSamples();

    // Runs pOptions.analyzers analyzers at once and returns when all have
    // sent their messages and closed their connections.
    static TLoadReport Run(const TLoadOptions& pOptions);

    // The samples query pQuery of analyzer pAnalyzer asks for (one to three).
    static QList<TDemoSample> SamplesOfQuery(int pAnalyzer, int pQuery);
    // Empty when pRecords (as the analyzer read them) answer pSamples by pRule;
    // otherwise what is wrong.
    static QString CheckAnswer(const QList<TDemoSample>& pSamples, const QStringList& pRecords, TAnswerRule pRule);

    // The records of result message pIndex of analyzer pAnalyzer.
    static QStringList ResultMessage(const QString& pTag, int pAnalyzer, int pIndex);
    static QString ResultSampleId(const QString& pTag, int pAnalyzer, int pIndex);
    // The file Quillon writes for pRecords: with flow control each line begins
    // with its frame number.
    static QByteArray ResultFileContent(const QStringList& pRecords, bool pFlowControl);

    // Waits up to pLimitMs for every file of pSent in pFolder, then checks each:
    // present once (no copy with a suffix), with the right bytes, and nothing
    // else in the folder whose name begins with pTag (the tag of the run, or
    // the common beginning of the tags of several runs).
    static TFileCheck
    CheckFiles(const QString& pFolder, const QString& pTag, const QList<TSentResult>& pSent, int pLimitMs);

    // The simulator's encoding for Quillon's "encoding" setting.
    static TSimEncoding EncodingOfSetting(int pSetting);

    // A tag for a run: "LD" and the time, with a random part.
    static QString NewTag();
};

// Threads and open descriptors of a process, from /proc.
struct TProcessFigures
{
    int threads = -1;
    int descriptors = -1;
    // Of the descriptors, the sockets: connections held, whatever files the
    // process has open for a moment.
    int sockets = -1;
    bool Ok() const { return threads >= 0 && descriptors >= 0; }
    static TProcessFigures Of(qint64 pPid);
};

// The activity lines of a Quillon log file ("dd/MM/yyyy HH:mm:ss<TAB>text",
// Windows-1252, newest first) stamped at pSince or later.
QStringList LogLinesSince(const QString& pFileName, const QDateTime& pSince);
// The lines that report an error ("erro" as a word, any letter case), but for
// the reports of lines the log writer could not write.
QStringList ErrorLines(const QStringList& pLines);
// The lines that the log writer reported as not written ("[LOG] n mensagem(ns)
// não gravada(s) ...").
int LostLogLines(const QStringList& pLines);
// The text that begins those reports.
extern const QString kLostLinesReport;
