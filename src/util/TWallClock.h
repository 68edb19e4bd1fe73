#pragma once

#include <functional>
#include <optional>

#include <QDateTime>

// The wall clock behind every time a user reads (log lines, result file
// names, the times in ASTM records): the system's local time, or a clock a
// test puts in its place for the whole process. Read from any thread while
// a test sets it; reading never fails. Intervals and deadlines use
// std::chrono::steady_clock instead, which no one sets.
class TWallClock final
{
public:
    using TFunction = std::function<QDateTime()>;

    TWallClock() = delete;

    // The local date and time: the test clock's while one is set, else
    // QDateTime::currentDateTime().
    static QDateTime CurrentDateTime();
    // The test clock's reading, or nothing while the system's clock serves:
    // for readers that take the system's time their own way.
    static std::optional<QDateTime> TestDateTime();

    // Puts pClock in place of the system's clock; an empty function restores
    // it. For tests and tools that replay a conversation.
    static void SetTestClock(TFunction pClock);
};
