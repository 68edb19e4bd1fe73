#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestPorts.h"
#include "context/TGlobal.h"
#include "control/TActivityLog.h"
#include "control/TControlView.h"
#include "db/TDataSet.h"
#include "util/TTextCodec.h"

namespace controltest {

// How long any wait of these tests may last before it fails the test: a
// safety net against a hang, never a measurement.
inline constexpr std::chrono::seconds kDeadline{60};

// The view of the window or the headless service, played by the test: it keeps
// what it is told, and every call as one text in calls, in order. onCall runs at
// each call (after it is recorded) and may throw to play a failing view.
class TFakeView final : public TControlView
{
public:
    QStringList logLines;
    // A std::vector: comparing two empty QLists of int passes a null pointer to
    // memcmp inside Qt, which the undefined-behaviour sanitizer stops at.
    std::vector<int> deletedBatches;
    QString activeCaption = QStringLiteral("Ativar");
    QString tcpPortText = QStringLiteral("6000");
    TDatabaseFields databaseFields;
    bool visible = true;
    mutable QStringList calls;
    std::function<void(const QString& pCall)> onCall;
    // Runs at each line appended, after it is recorded.
    std::function<void(const QString& pLine)> onAppend;
    // How many times the activity log said a batch was complete.
    int batchesDone = 0;
    // The main log's newest line when each view line arrived; set to watch it.
    QString watchedLogFile;
    QStringList newestFileLineAtAppend;

    int LogLineCount() const override { return static_cast<int>(logLines.size()); }
    void DeleteFirstLogLines(int pCount) override
    {
        deletedBatches.push_back(pCount);
        logLines.remove(0, pCount);
    }
    void AppendLogLine(const QString& pLine) override
    {
        if (!watchedLogFile.isEmpty()) {
            newestFileLineAtAppend.append(NewestLine(watchedLogFile));
        }
        logLines.append(pLine);
        if (onAppend) {
            onAppend(pLine);
        }
    }
    void LogLinesDone() override { ++batchesDone; }

    QString ActiveCaption() const override
    {
        Record(QStringLiteral("ActiveCaption"));
        return activeCaption;
    }
    QString TcpPortText() const override { return tcpPortText; }
    void ShowServerState(const TServerState& pState) override
    {
        activeCaption = pState.activeCaption;
        Record(QStringLiteral("ShowServerState(portEditable=%1, %2, statusVisible=%3, logsEnabled=%4)")
                   .arg(Bool(pState.portEditable),
                        pState.activeCaption,
                        Bool(pState.statusVisible),
                        Bool(pState.logsEnabled)));
    }
    void SetConnectivityCaption(const QString& pCaption) override
    {
        Record(QStringLiteral("SetConnectivityCaption(%1)").arg(pCaption));
    }

    TDatabaseFields DatabaseFields() const override { return databaseFields; }
    void SetBusyCursor(bool pBusy) override { Record(QStringLiteral("SetBusyCursor(%1)").arg(Bool(pBusy))); }
    void SetDatabaseCaption(const QString& pCaption) override
    {
        Record(QStringLiteral("SetDatabaseCaption(%1)").arg(pCaption));
    }
    void ShowDatabaseStatus(const QString& pText, const QString& pColour) override
    {
        Record(QStringLiteral("ShowDatabaseStatus(%1, %2)").arg(pText, pColour));
    }
    void SetConnectionTestEnabled(bool pEnabled) override
    {
        Record(QStringLiteral("SetConnectionTestEnabled(%1)").arg(Bool(pEnabled)));
    }
    void ShowAnalyzers(const TDataSet& pAnalyzers) override
    {
        analyzerRows.clear();
        TDataSet& rows = const_cast<TDataSet&>(pAnalyzers);
        const int recNo = rows.RecNo();
        for (rows.First(); !rows.Eof(); rows.Next()) {
            analyzerRows.append(QStringLiteral("%1 %2").arg(rows.Value(0).toString(), rows.Value(1).toString()));
        }
        if (recNo > 0) {
            rows.SetRecNo(recNo);
        }
        Record(QStringLiteral("ShowAnalyzers(%1 rows)").arg(analyzerRows.size()));
    }
    void SelectAnalyzer(int pIndex) override { Record(QStringLiteral("SelectAnalyzer(%1)").arg(pIndex)); }

    bool IsWindowVisible() const override { return visible; }
    void ShowMessage(TIcon pIcon, const QString& pText, const QString& pTitle) override
    {
        Record(
            QStringLiteral("ShowMessage(%1, %2, %3)")
                .arg(pIcon == TIcon::Error ? QStringLiteral("error") : QStringLiteral("information"), pText, pTitle));
    }

    // "apa_cod apa_dsc" of each row given by the last ShowAnalyzers.
    QStringList analyzerRows;

    // The calls recorded since the last Take.
    QStringList TakeCalls() { return std::exchange(calls, QStringList()); }

    static QString NewestLine(const QString& pFileName);

private:
    static QString Bool(bool pValue) { return pValue ? QStringLiteral("true") : QStringLiteral("false"); }
    void Record(const QString& pCall) const
    {
        calls.append(pCall);
        if (onCall) {
            onCall(pCall);
        }
    }
};

// The lines of a main log file, oldest first, without their time stamps; an
// empty message stays an empty line.
inline QStringList MainLogLines(const QString& pFileName)
{
    QFile file(pFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = TTextCodec::DecodeAnsi(file.readAll()).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.constLast().isEmpty()) {
        lines.removeLast();
    }
    QStringList oldestFirst;
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        // "dd/MM/yyyy HH:mm:ss" and a TAB.
        const bool stamped = line->size() >= 20 && line->at(2) == u'/' && line->at(19) == u'\t';
        oldestFirst.append(stamped ? line->mid(20) : *line);
    }
    return oldestFirst;
}

inline QString TFakeView::NewestLine(const QString& pFileName)
{
    const QStringList lines = MainLogLines(pFileName);
    return lines.isEmpty() ? QStringLiteral("<no file>") : lines.constLast();
}

// The shared context built beside an executable in a temporary folder, the
// view and the activity log, as the window or the headless service has them.
struct TControlContext
{
    QTemporaryDir folder;
    std::unique_ptr<TGlobal> global;
    TFakeView view;
    std::unique_ptr<TActivityLog> activityLog;

    TControlContext()
    {
        if (folder.isValid()) {
            global = std::make_unique<TGlobal>(folder.filePath(QStringLiteral("quillon")));
            activityLog = std::make_unique<TActivityLog>(global->log, view);
        }
    }
    bool Ok() const { return activityLog != nullptr; }
    QStringList LogFile() const { return MainLogLines(global->logFileName); }
    void SetReconnectInterval(int pSeconds)
    {
        TConfigValues values = *global->config.Snapshot();
        values.dbReconnectInterval = pSeconds;
        global->config.Publish(values);
    }
};

// A TCP port on every local address that can be listened on right now, below
// the system's own range (TestPorts.h says why), or 0.
inline quint16 FreePort()
{
    return quint16(testports::FreePort());
}

// Whether pPort on every local address can be listened on right now.
inline bool PortIsFree(quint16 pPort)
{
    return testports::CanListen(pPort);
}

// Ends the process with a message when the main thread is still inside a call
// after pLimit: a deadlock cannot be failed from the blocked thread itself.
class TWatchdog final
{
public:
    TWatchdog(const char* pWhat, std::chrono::seconds pLimit)
        : watcher([this, pWhat, pLimit] {
            std::unique_lock guard(lock);
            if (!ended.wait_for(guard, pLimit, [this] { return done; })) {
                std::fprintf(stderr,
                             "%s did not return within %lld s: deadlock\n",
                             pWhat,
                             static_cast<long long>(pLimit.count()));
                std::abort();
            }
        })
    {}
    ~TWatchdog()
    {
        {
            std::lock_guard guard(lock);
            done = true;
        }
        ended.notify_all();
        watcher.join();
    }
    TWatchdog(const TWatchdog&) = delete;
    TWatchdog& operator=(const TWatchdog&) = delete;

private:
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread watcher;
};

}  // namespace controltest
