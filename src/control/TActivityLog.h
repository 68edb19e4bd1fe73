#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QString>
#include <QStringList>

class QSocketNotifier;
class TControlView;
class TLog;

// The activity log pipeline: every activity line of the program enters through
// DoLog, from any thread. The line is made printable (the link's control
// characters become tags), acknowledgement-only lines are dropped, and the
// rest goes to the main log file and then to the view, on the main thread. A
// caller on another thread hands its line over and waits until it is written;
// on the main thread the line is written at once.
//
// Built, used for everything but DoLog, and destroyed on the main thread, which
// runs a Qt event loop. Whenever the main thread waits for a thread that may
// log (stopping the server), it must call RunPendingLines while it waits: that
// writes the lines handed over so far and does nothing else, so no click or
// timer tick of the window runs in the middle of the stop. Never fails towards
// its callers.
class TActivityLog final
{
public:
    TActivityLog(TLog& pLog, TControlView& pView);
    // Lines still waiting are released unwritten; a thread logging afterwards
    // returns at once. The server must be stopped before.
    ~TActivityLog();
    TActivityLog(const TActivityLog&) = delete;
    TActivityLog& operator=(const TActivityLog&) = delete;

    // Any thread. Returns once the line is in the file and the view, or at once
    // when it is dropped.
    void DoLog(const QString& pTxt);
    // DoLog as a function for the connection handler.
    std::function<void(const QString&)> LogFunction();

    // Main thread: writes every line handed over and not yet written.
    void RunPendingLines();
    // Lines handed over by other threads and not yet taken (for tests).
    int PendingLines() const;

    // Logs "[ERRO] -> <context>: <message>" and, while the window is visible,
    // shows pMessage in an error box titled pCaption; while it is hidden,
    // hands both to the view's ShowHiddenError. Main thread.
    void NotifyError(const QString& pContext, const QString& pMessage, const QString& pCaption);

    // The line as shown: ENQ, EOT, ACK, NAK, STX, ETX, LF and CR replaced by
    // "<ENQ>" ... "<CR>", every other control character (below U+0020, and
    // U+007F to U+009F) by its code in two upper-case hex digits ("<1B>");
    // every other character as it is.
    static QString RenderLine(const QString& pTxt);
    // Whether a rendered line, without its "<CR>" and "<LF>" tags, is exactly
    // an acknowledgement sent or received ("--> <ACK>", "<-- <ACK>", "--> <NAK>",
    // "<-- <NAK>"): such lines are not logged.
    static bool IsControlOnlyLine(const QString& pRenderedLine);

    // The view holds at most this many lines; reaching it trims it to kViewLinesAfterTrim.
    static constexpr int kMaxViewLines = 1000;
    static constexpr int kViewLinesAfterTrim = 800;

private:
    struct TPendingLine
    {
        QString line;
        bool written = false;
    };

    // The window step: main log file first, then the view.
    void WriteLines(const QStringList& pLines);

    TLog& log;
    TControlView& view;
    const std::thread::id mainThread;
    // Wakes the main thread's event loop when a line is handed over.
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> wakeNotifier;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<TPendingLine*> pending;  // guarded by lock
    int callers = 0;                    // threads inside DoLog's hand-off, guarded by lock
    bool closed = false;                // guarded by lock
};
