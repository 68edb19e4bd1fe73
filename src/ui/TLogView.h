#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

class QPlainTextEdit;

// The log view (mmoLogs) as the activity log sees it: lines counted, trimmed
// and appended at once, oldest first, and put into the text box together by a
// short timer, so that a burst of lines costs one layout and one repaint, at
// most kRepaintsPerSecond times a second, however fast the lines come. While
// the box stands at its newest (bottom) line it follows the new lines;
// scrolled back, it keeps the lines the reader sees in place, also when the
// oldest lines are trimmed from above them. The box keeps no undo history.
// Main thread only; nothing fails.
class TLogView final : public QObject
{
public:
    explicit TLogView(QPlainTextEdit& pEdit);

    int LineCount() const;
    // Deletes the pCount oldest lines (those still waiting first if the box
    // does not hold that many).
    void DeleteFirstLines(int pCount);
    void AppendLine(const QString& pLine);

    // Puts every change since the last one into the box now; the timer does
    // it otherwise. Tests and readers of the box's document call it first.
    void Flush();
    bool FlushPending() const { return timer.isActive(); }
    // How many times changes went into the box (for tests).
    int Flushes() const { return flushes; }
    // Tests: the timer's interval; kRepaintIntervalMs otherwise.
    void SetRepaintInterval(int pMs) { timer.setInterval(pMs); }

    static constexpr int kRepaintsPerSecond = 15;
    static constexpr int kRepaintIntervalMs = 1000 / kRepaintsPerSecond;

private:
    QPlainTextEdit& edit;
    QTimer timer;
    // Lines in the box's document (one block each; an empty document holds
    // one empty block and no line).
    int shownLines = 0;
    // Oldest lines of the document to delete at the next flush.
    int deletedLines = 0;
    // Lines after the document's, not yet in it.
    QStringList waiting;
    int flushes = 0;
};
