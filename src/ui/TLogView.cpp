#include "ui/TLogView.h"

#include <algorithm>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TLogView::TLogView(QPlainTextEdit& pEdit)
    : edit(pEdit)
{
    // Qt keeps an undo step for every insertion and deletion by default:
    // in a box that takes lines for weeks, memory without end.
    edit.setUndoRedoEnabled(false);
    timer.setSingleShot(true);
    timer.setInterval(kRepaintIntervalMs);
    connect(&timer, &QTimer::timeout, this, &TLogView::Flush);
}

int TLogView::LineCount() const
{
    return shownLines - deletedLines + int(waiting.size());
}

void TLogView::DeleteFirstLines(int pCount)
{
    int count = std::clamp(pCount, 0, LineCount());
    if (count == 0) {
        return;
    }
    const int fromShown = std::min(count, shownLines - deletedLines);
    deletedLines += fromShown;
    count -= fromShown;
    waiting.erase(waiting.begin(), waiting.begin() + count);
    if (!timer.isActive()) {
        timer.start();
    }
}

void TLogView::AppendLine(const QString& pLine)
{
    // The text document starts a new block at these characters, and the box
    // would no longer hold one block per line.
    QString line = pLine;
    for (QChar& c : line) {
        if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator
            || c == QChar(0xFDD0) || c == QChar(0xFDD1)) {
            c = u' ';
        }
    }
    waiting.append(line);
    if (!timer.isActive()) {
        timer.start();
    }
}

void TLogView::Flush()
{
    timer.stop();
    if (deletedLines == 0 && waiting.isEmpty()) {
        return;
    }
    ++flushes;
    QScrollBar* vertical = edit.verticalScrollBar();
    QScrollBar* horizontal = edit.horizontalScrollBar();
    // Without line wrapping the vertical value is the number of the first
    // line in sight.
    const bool following = vertical->value() >= vertical->maximum();
    const int firstInSight = vertical->value();
    const int column = horizontal->value();

    QTextDocument* document = edit.document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    if (deletedLines > 0) {
        if (deletedLines >= shownLines) {
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        } else {
            cursor.setPosition(document->findBlockByNumber(deletedLines).position(), QTextCursor::KeepAnchor);
        }
        cursor.removeSelectedText();
        shownLines -= deletedLines;
    }
    if (!waiting.isEmpty()) {
        cursor.movePosition(QTextCursor::End);
        QString text = waiting.join(u'\n');
        if (shownLines > 0) {
            text.prepend(u'\n');
        }
        cursor.insertText(text);
        shownLines += int(waiting.size());
        waiting.clear();
    }
    cursor.endEditBlock();

    if (following) {
        vertical->setValue(vertical->maximum());
    } else {
        vertical->setValue(std::max(0, firstInSight - deletedLines));
    }
    horizontal->setValue(column);
    deletedLines = 0;
}
