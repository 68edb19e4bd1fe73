// quillon-load: many simulated analyzers at once against a headless Quillon
// answering from the demonstration database; checks every answer, every result
// file, the log, and that the process's threads and descriptors come back.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "TLoadRun.h"
#include "TToolSupport.h"
#include "config/TConfigJson.h"
#include "query/TResultSpool.h"

using namespace Qt::Literals::StringLiterals;

namespace {

using tooltext::ParseNumber;
using tooltext::PrintLine;

using TClock = std::chrono::steady_clock;

// Safety nets against a hang, never measurements.
constexpr std::chrono::seconds kStartLimit{120};
// This limit serves three separate waits: the process figures falling back, the result files being
// checked, and Quillon ending after SIGTERM. They run one after the other, so a bad run can take
// their sum.
constexpr std::chrono::seconds kSettleLimit{60};

// Returns the exit code for bad options or an unreachable Quillon, so that callers can write
// "return Fail(...)". Code 1 is kept for checks that failed.
int Fail(const QString& pMessage)
{
    PrintLine(stderr, u"quillon-load: "_s + pMessage);
    return 2;
}

// Waits until pDone is true or pLimit passes; returns pDone's last value.
template <typename TCondition>
bool WaitFor(TCondition pDone, std::chrono::milliseconds pLimit)
{
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    const auto deadline = TClock::now() + pLimit;
    while (!pDone()) {
        if (TClock::now() >= deadline) {
            // Asked once more at the deadline, so that a condition which came true during the last
            // pause still counts.
            return pDone();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A file that cannot be opened gives the same empty text as an empty file. While Quillon starts,
// that simply reads as "not serving yet".
QString ReadText(const QString& pFileName)
{
    QFile file(pFileName);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The running process whose executable is pExecutable, or -1.
qint64 FindProcess(const QString& pExecutable)
{
    // The exe links under /proc hold the resolved path, so symbolic links in pExecutable have to
    // be resolved before the two are compared.
    const QString wanted = QFileInfo(pExecutable).canonicalFilePath();
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        // Only the numeric names in /proc are processes. An entry such as "self" must not match,
        // as it stands for this tool.
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && QFileInfo(u"/proc/%1/exe"_s.arg(entry)).symLinkTarget() == wanted) {
            return pid;
        }
    }
    return -1;
}

QString Figures(const TProcessFigures& pFigures)
{
    return QStringLiteral("%1 threads, %2 descriptors").arg(pFigures.threads).arg(pFigures.descriptors);
}

// The query that leaves the database in the same state before the baseline
// and after the run: an order found (the connection stays open).
bool WarmUp(const TLoadOptions& pOptions, QString& pError)
{
    // The time limits are not copied, so --timeout-ms has no effect on this query.
    TSimOptions options;
    options.host = pOptions.host;
    options.port = pOptions.port;
    options.sender = u"quillon-load"_s;
    options.encoding = pOptions.encoding;
    TAnalyzerSim sim(options);
    // Kept as a list because CheckAnswer compares the answer with the samples that were asked for.
    const QList<TDemoSample> samples = {TLoadRun::DemoSamples().first()};
    const TSimResult result = sim.Query({samples.first().id});
    // Both kinds of failure end up in pError, the simulator's own error or the difference
    // CheckAnswer found. An empty text therefore means success.
    pError = result.Ok() ? TLoadRun::CheckAnswer(samples, result.records, TAnswerRule::Database) : result.error;
    return pError.isEmpty();
}

}  // namespace

// Works in a fixed order: options, folder setup, start, first query, baseline figures, load,
// second query, figures again, files, log, stop, summary. The baseline has to lie between the
// first query and the load, and a Quillon started here is stopped before the results are printed.
// Failures before the load give code 2; failures found afterwards are collected and give code 1.
int main(int argc, char* argv[])
{
    // Has to exist before arguments() and applicationDirPath() are used below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"quillon-load"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLON_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(u"Runs many simulated analyzers at once against a headless Quillon that answers "
                                     u"from the demonstration database (quillon-demo), and checks every answer, every "
                                     u"result file, the log, and the process's threads and descriptors.\n\n"
                                     u"Exit codes: 0 everything right, 1 a check failed, 2 bad options or Quillon "
                                     u"could not be reached or started."_s);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dirOption(
        u"dir"_s,
        u"Quillon's folder (quillon, quillon.json, quillon.txt): the port, results folder and log."_s,
        u"folder"_s);
    const QCommandLineOption startOption(
        u"start"_s,
        u"Start <folder>/quillon --headless for the run and stop it afterwards; an empty folder is set up first "
        u"(quillon copied from beside this tool, quillon-demo run)."_s);
    const QCommandLineOption hostOption(u"host"_s, u"Quillon's host (default 127.0.0.1)."_s, u"host"_s);
    const QCommandLineOption portOption(
        u"port"_s, u"Quillon's TCP port (default: the one in quillon.json, else 6000)."_s, u"port"_s);
    const QCommandLineOption pidOption(
        u"pid"_s, u"The Quillon process to watch (default: the one running <folder>/quillon)."_s, u"pid"_s);
    const QCommandLineOption analyzersOption(u"analyzers"_s, u"Analyzers at once (default 64)."_s, u"n"_s);
    const QCommandLineOption queriesOption(u"queries"_s, u"Host queries per analyzer (default 100)."_s, u"n"_s);
    const QCommandLineOption resultsOption(u"results"_s, u"Result messages per analyzer (default 100)."_s, u"n"_s);
    const QCommandLineOption byteOption(
        u"byte-by-byte-every"_s,
        u"Of every n pairs of analyzers (one with flow control, one plain), the last sends byte by byte "
        u"(default 4; 0: none)."_s,
        u"n"_s);
    const QCommandLineOption delayOption(
        u"byte-delay-ms"_s, u"Pause before each byte sent byte by byte (default 0)."_s, u"ms"_s);
    const QCommandLineOption timeoutOption(
        u"timeout-ms"_s, u"The analyzers' time limits (15 s for a reply, 30 s for an answer)."_s, u"ms"_s);
    const QCommandLineOption encodingOption(
        u"encoding"_s, u"The analyzers' encoding (default: the one of quillon.json, else utf8)."_s, u"name"_s);
    parser.addOptions({encodingOption,
                       dirOption,
                       startOption,
                       hostOption,
                       portOption,
                       pidOption,
                       analyzersOption,
                       queriesOption,
                       resultsOption,
                       byteOption,
                       delayOption,
                       timeoutOption});
    // parse() is used instead of process(), which would end the tool with its own exit code on a
    // bad option. Help and version must then be handled by hand below.
    if (!parser.parse(QCoreApplication::arguments())) {
        return Fail(parser.errorText());
    }
    // showHelp() and showVersion() end the process, so nothing after them runs.
    if (parser.isSet(u"help"_s)) {
        parser.showHelp(0);
    }
    if (parser.isSet(u"version"_s)) {
        parser.showVersion();
    }
    if (!parser.positionalArguments().isEmpty()) {
        return Fail(u"unexpected argument %1"_s.arg(parser.positionalArguments().first()));
    }

    TLoadOptions options;
    options.tag = TLoadRun::NewTag();
    // Each row ties an option to its allowed range and, by reference, to the field it fills.
    // "--queries 0" is accepted, while "--analyzers 0" is refused because its minimum is 1.
    const struct
    {
        const QCommandLineOption& option;
        int minimum;
        int maximum;
        int& value;
    } numbers[] = {
        {analyzersOption, 1, 10000, options.analyzers},
        {queriesOption, 0, 1000000, options.queries},
        {resultsOption, 0, 1000000, options.results},
        {byteOption, 0, 10000, options.byteByByteEvery},
        {delayOption, 0, 60000, options.byteDelayMs},
    };
    for (const auto& number : numbers) {
        // An option that was not given is not parsed, which leaves the default of TLoadOptions in
        // place.
        if (parser.isSet(number.option)
            && !ParseNumber(parser.value(number.option), number.minimum, number.maximum, number.value)) {
            return Fail(u"--%1 wants a number from %2 to %3"_s.arg(number.option.names().first())
                            .arg(number.minimum)
                            .arg(number.maximum));
        }
    }
    int number = 0;
    // Kept out of the table because one value fills two fields, the limit for a reply and the
    // limit for an answer.
    if (parser.isSet(timeoutOption)) {
        if (!ParseNumber(parser.value(timeoutOption), 1, 3600000, number)) {
            return Fail(u"--timeout-ms wants a number from 1 to 3600000"_s);
        }
        options.senderMs = number;
        options.receiverMs = number;
    }
    if (parser.isSet(hostOption)) {
        options.host = parser.value(hostOption);
    }

    const bool start = parser.isSet(startOption);
    // An empty folder means "no --dir" from here on. The paths built from it below would then
    // point to the root directory, so they are used only after a check of the folder or under
    // --start, which requires one.
    const QString folder = parser.isSet(dirOption) ? QFileInfo(parser.value(dirOption)).absoluteFilePath() : QString();
    if (start && folder.isEmpty()) {
        return Fail(u"--start wants --dir"_s);
    }
    const QString binFolder = QCoreApplication::applicationDirPath();
    const QString executable = folder + u"/quillon"_s;
    const QString configFile = folder + u"/quillon.json"_s;
    // The port comes from --port if given, else from quillon.json, else it stays 6000.
    int port = 6000;
    if (parser.isSet(portOption) && !ParseNumber(parser.value(portOption), 1, 65535, port)) {
        return Fail(u"--port wants a number from 1 to 65535"_s);
    }

    if (start) {
        // mkpath() also succeeds when the folder is already there, so a folder from an earlier run
        // can be used again.
        if (!QDir().mkpath(folder)) {
            return Fail(u"cannot create %1"_s.arg(folder));
        }
        // QFile::copy() refuses to overwrite, so an existing executable is kept and must not be
        // taken for a failed copy.
        if (!QFileInfo::exists(executable) && !QFile::copy(binFolder + u"/quillon"_s, executable)) {
            return Fail(u"cannot copy %1/quillon into %2"_s.arg(binFolder, folder));
        }
        // The configuration file marks a folder as set up. If it exists, quillon-demo is not run
        // and --port is not written into it.
        if (!QFileInfo::exists(configFile)) {
            QProcess demo;
            demo.setProcessChannelMode(QProcess::ForwardedChannels);
            demo.start(binFolder + u"/quillon-demo"_s, {u"--dir"_s, folder, u"--port"_s, QString::number(port)});
            // waitForFinished() is also false when the program could not be started. The exit
            // status and code mean something only once it has finished, so they are tested after
            // it.
            if (!demo.waitForFinished(int(std::chrono::milliseconds(kStartLimit).count()))
                || demo.exitStatus() != QProcess::NormalExit || demo.exitCode() != 0) {
                return Fail(u"quillon-demo could not set up %1"_s.arg(folder));
            }
        }
    }

    QString resultsFolder;
    if (!folder.isEmpty()) {
        // Tested before TConfigJson is built, because loading a missing file would write a new one
        // with the defaults.
        if (!QFileInfo::exists(configFile)) {
            return Fail(u"no %1: is %2 Quillon's folder?"_s.arg(configFile, folder));
        }
        TConfigJson config(configFile);
        const auto values = config.Snapshot();
        resultsFolder = values->analyzer.directoryToResults;
        options.encoding = TLoadRun::EncodingOfSetting(values->tcpServer.encoding);
        if (!parser.isSet(portOption)) {
            port = values->tcpServer.port;
        }
    }
    options.port = quint16(port);
    // Comes after the configuration was read, so that --encoding wins over the setting of
    // quillon.json.
    if (parser.isSet(encodingOption) && !TAnalyzerSim::ParseEncoding(parser.value(encodingOption), options.encoding)) {
        return Fail(u"--encoding wants ascii, utf8, latin1, win1252 or utf16"_s);
    }

    QProcess quillon;
    const QString outputFile = folder + u"/quillon-load.out"_s;
    const QString logFile = folder + u"/quillon.txt"_s;
    // Taken before the start, so that log lines written while Quillon starts belong to this run
    // and older ones do not.
    const QDateTime began = QDateTime::currentDateTime();
    if (start) {
        // The output of an earlier run would contain the very lines that serving() looks for.
        QFile::remove(outputFile);
        quillon.setWorkingDirectory(folder);
        quillon.setStandardOutputFile(outputFile);
        // Both streams share one file. Append keeps the opening for the error stream from emptying
        // what standard output writes.
        quillon.setStandardErrorFile(outputFile, QIODevice::Append);
        quillon.start(executable, {u"--headless"_s});
        const QString active = u"[OK] Servidor ativo na porta %1"_s.arg(port);
        auto serving = [&] {
            const QString output = ReadText(outputFile);
            // Both lines are needed: an open port is not enough, since the answers come from the
            // database.
            return output.contains(active) && output.contains(u"[OK] Conectado ao banco de dados."_s);
        };
        // Without an event loop the process's end is seen by waiting for it.
        auto ended = [&] { return quillon.state() != QProcess::Running || quillon.waitForFinished(0); };
        // The wait stops as soon as Quillon ends, instead of using up the whole limit. WaitFor
        // tells only that one of the two came true, so both are asked again: a process that
        // printed its lines and then ended is not up.
        const bool up = quillon.waitForStarted() && WaitFor([&] { return ended() || serving(); }, kStartLimit)
                        && !ended() && serving();
        if (!up) {
            quillon.kill();
            // Waits for the killed process, so that no child is left behind when the tool returns.
            quillon.waitForFinished();
            return Fail(u"%1 --headless did not start serving with its database; see %2"_s.arg(executable, outputFile));
        }
    }

    // Stays -1 when no process is known, and the thread and descriptor check is then skipped. An
    // explicit --pid wins over the process started here, and that one over a search by executable.
    qint64 pid = -1;
    if (parser.isSet(pidOption)) {
        int given = 0;
        if (!ParseNumber(parser.value(pidOption), 1, std::numeric_limits<int>::max(), given)) {
            return Fail(u"--pid wants a process id"_s);
        }
        pid = given;
    } else if (start) {
        pid = quillon.processId();
    } else if (!folder.isEmpty()) {
        pid = FindProcess(executable);
    }

    int exitCode = 0;
    QString error;
    if (!WarmUp(options, error)) {
        PrintLine(stderr,
                  u"quillon-load: the first query to %1:%2 failed: %3"_s.arg(options.host).arg(port).arg(error));
        // Does not return at once, because a Quillon started here still has to be stopped further
        // down.
        exitCode = 2;
    }
    // Without a process the figures keep their default state; the later steps ask before.Ok()
    // before they compare or print them.
    const TProcessFigures before = pid > 0 ? TProcessFigures::Of(pid) : TProcessFigures();

    TLoadReport report;
    TFileCheck files;
    QStringList logErrors;
    int lostLogLines = 0;
    int spooled = 0;
    TProcessFigures after;
    if (exitCode == 0) {
        PrintLine(stdout,
                  u"%1 analyzers, %2 queries and %3 result messages each, to %4:%5 (run %6)"_s.arg(options.analyzers)
                      .arg(options.queries)
                      .arg(options.results)
                      .arg(options.host)
                      .arg(port)
                      .arg(options.tag));
        report = TLoadRun::Run(options);

        // Every analyzer has closed its connection: Quillon's threads and
        // descriptors go back to where they were, the database as it was too.
        if (!WarmUp(options, error)) {
            // Recorded as an error instead of ending the run, so that the figures, files and log
            // are still checked.
            report.errors.append(u"the query after the run failed: "_s + error);
        }
        if (before.Ok()) {
            WaitFor(
                [&] {
                    // Each round overwrites "after", so when the wait ends it holds the latest
                    // reading for the message and the summary.
                    after = TProcessFigures::Of(pid);
                    return after.threads <= before.threads && after.descriptors <= before.descriptors;
                },
                kSettleLimit);
            // Fewer threads or descriptors than before are accepted. With 12 threads and 30
            // descriptors before, 12 and 31 at the end of the wait is an error, 11 and 30 is not.
            if (after.threads > before.threads || after.descriptors > before.descriptors) {
                report.errors.append(
                    u"Quillon (pid %1) did not come back to %2: %3"_s.arg(pid).arg(Figures(before), Figures(after)));
            }
        }
        if (!resultsFolder.isEmpty()) {
            files = TLoadRun::CheckFiles(
                resultsFolder, options.tag, report.sent, int(std::chrono::milliseconds(kSettleLimit).count()));
            // Files still in the spool folder once the file check is over count as undelivered and
            // fail the run. A folder that does not exist counts as 0.
            spooled = int(QDir(folder + u'/' + TResultSpool::kFolderName).entryList(QDir::Files).size());
        }
        if (!folder.isEmpty()) {
            const QString backup = folder + u"/quillon.anterior.txt"_s;
            // The backup is read along with the log, so that lines moved there during the run are
            // still counted. The start time leaves out what earlier runs wrote.
            const QStringList lines = LogLinesSince(logFile, began) + LogLinesSince(backup, began);
            lostLogLines = LostLogLines(lines);
            // The log file keeps its last few hundred kB; the output of a
            // Quillon started here holds every line of the run.
            logErrors = ErrorLines(start ? ReadText(outputFile).split(u'\n') : lines);
        }
    }

    // Reached after a failed first query as well, so the started process does not outlive the
    // tool.
    if (start) {
        quillon.terminate();
        if (!quillon.waitForFinished(int(std::chrono::milliseconds(kSettleLimit).count()))) {
            quillon.kill();
            quillon.waitForFinished();
        }
        // A process that had to be killed does not have a normal exit status, so running out of
        // time is reported here too.
        if (quillon.exitStatus() != QProcess::NormalExit || quillon.exitCode() != 0) {
            report.errors.append(u"Quillon did not end with code 0 on SIGTERM; see %1"_s.arg(outputFile));
        }
    }
    if (exitCode != 0) {
        return exitCode;
    }

    // With 6400 results sent and 6398 right files, 2 are lost. Without a results folder no file
    // was checked, so this number is printed as 0 and left out of the verdict.
    const int lost = report.results - files.right;
    PrintLine(stdout,
              u"messages:    %1 (%2 queries, %3 results), %4 analyzers byte by byte"_s.arg(report.messages)
                  .arg(report.queries)
                  .arg(report.results)
                  .arg(report.byteByByte));
    PrintLine(stdout,
              u"answers:     %1 right of %2 queries (the slowest after %3 ms)"_s.arg(report.answers)
                  .arg(report.queries)
                  .arg(report.slowestQueryMs));
    PrintLine(
        stdout,
        resultsFolder.isEmpty()
            ? u"files:       not checked (no --dir)"_s
            : u"files:       %1 right of %2 sent, in %3"_s.arg(files.right).arg(report.results).arg(resultsFolder));
    PrintLine(stdout,
              u"errors:      %1 in the run, %2 in the files, %3 log lines"_s.arg(report.errors.size())
                  .arg(files.errors.size())
                  .arg(logErrors.size()));
    PrintLine(stdout,
              u"lost:        %1 results, %2 waiting in %3, %4 log lines"_s.arg(resultsFolder.isEmpty() ? 0 : lost)
                  .arg(spooled)
                  .arg(TResultSpool::kFolderName)
                  .arg(lostLogLines));
    PrintLine(stdout,
              before.Ok() ? u"quillon:     %1 before, %2 after"_s.arg(Figures(before), Figures(after))
                          : u"quillon:     not watched (no process found)"_s);

    const QStringList all = report.errors + files.errors + logErrors;
    // Prints the first 30 errors at most, those of the run before those of the files and the log.
    // With 42 errors, 30 lines and "... and 12 more" appear.
    for (qsizetype i = 0; i < all.size() && i < 30; ++i) {
        PrintLine(stderr, all.at(i));
    }
    if (all.size() > 30) {
        PrintLine(stderr, u"... and %1 more"_s.arg(all.size() - 30));
    }
    // Comparing answers with queries also fails a run in which a query got no right answer but
    // left no error text.
    const bool right =
        all.isEmpty() && report.answers == report.queries && (resultsFolder.isEmpty() || (lost == 0 && spooled == 0));
    PrintLine(stdout, right ? u"OK"_s : u"FAILED"_s);
    return right ? 0 : 1;
}
