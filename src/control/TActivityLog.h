#pragma once

#include <atomic>
#include <cstdint>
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
// on the main thread the line is written at once. The hand-off is cheap: the
// main thread is woken when the queue of lines goes from empty to not empty,
// writes every line queued so far in one batch (one rewrite of the file, one
// write to standard output), then wakes each waiting thread alone, once its
// own line is written.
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
    // Lines still waiting are released unwritten. The server must be stopped
    // before.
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
    // On the stack of the thread that waits for it. state: kWaiting, then
    // kSleeping while the thread sleeps on it (a futex), then kWritten, set by
    // the main thread; once the thread sees kWritten it leaves, and the item
    // is gone.
    struct TPendingLine
    {
        QString line;
        std::atomic<uint32_t> state{0};
    };
    static constexpr uint32_t kWaiting = 0;
    static constexpr uint32_t kSleeping = 1;
    static constexpr uint32_t kWritten = 2;
    static void WaitUntilWritten(TPendingLine& pItem);
    static void MarkWritten(TPendingLine& pItem);

    // The window step: main log file first, then the view.
    void WriteLines(const QStringList& pLines);

    TLog& log;
    TControlView& view;
    const std::thread::id mainThread;
    // Wakes the main thread's event loop when a line comes to an empty queue;
    // written under lock, so that the destructor may close it once closed.
    int wakeFd = -1;
    std::unique_ptr<QSocketNotifier> wakeNotifier;

    mutable std::mutex lock;
    std::deque<TPendingLine*> pending;  // guarded by lock
    bool closed = false;                // guarded by lock
};
