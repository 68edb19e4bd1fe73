#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "QtPrinters.h"
#include "log/TLog.h"

// Several messages handed to the log at once (the activity log does so when
// several threads wait at the same moment) leave what one write per message
// would leave, also when attempts fail: the same lines in the file and its
// backup, the same lost messages and report lines.

namespace {

// What the next calls of flock() answer, oldest first: false is a lock held by
// another process. Once the script is used up, the real flock() answers.
std::mutex gScriptLock;
std::deque<bool> gScript;  // guarded by gScriptLock

void Script(std::initializer_list<bool> pAnswers)
{
    std::lock_guard guard(gScriptLock);
    gScript.assign(pAnswers);
}

}  // namespace

// The log writer's flock() calls land here (the writer is linked into this
// test program).
extern "C" int flock(int pFd, int pOperation)
{
    using TFlock = int (*)(int, int);
    static const TFlock real = reinterpret_cast<TFlock>(dlsym(RTLD_NEXT, "flock"));
    {
        std::lock_guard guard(gScriptLock);
        if (!gScript.empty()) {
            const bool free = gScript.front();
            gScript.pop_front();
            if (!free) {
                errno = EWOULDBLOCK;
                return -1;
            }
        }
    }
    return real(pFd, pOperation);
}

namespace {

QByteArray Read(const QString& pPath)
{
    QFile file(pPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file's lines without their time stamps.
QStringList Messages(const QString& pPath)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{2}/\\d{2}/\\d{4} \\d{2}:\\d{2}:\\d{2}\t"));
    QStringList lines = QString::fromLatin1(Read(pPath)).split(QStringLiteral("\r\n"));
    lines.removeLast();
    for (QString& line : lines) {
        line.remove(stamp);
    }
    return lines;
}

struct TOutcome
{
    QStringList file;
    QStringList backup;
    int dropped = 0;
};

struct TCase
{
    const char* name;
    int limit;
    int lostBefore;  // messages given up before the set (the dropping state)
    std::initializer_list<bool> answers;
    QStringList messages;
    std::function<void()> meanwhile;  // run at the same time as the writes, when set
    TOutcome expected;
};

const QString kReportStart = QStringLiteral("[LOG] ");

TOutcome WriteAll(const TCase& pCase, bool pAtOnce)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    TLog log(path, pCase.limit);
    for (int i = 0; i < pCase.lostBefore; ++i) {
        Script({false, false, false, false, false});
        log.make(QStringLiteral("lost %1").arg(i));
    }
    EXPECT_EQ(log.DroppedMessages(), pCase.lostBefore);
    std::thread meanwhile;
    std::atomic<bool> started{false};
    if (pCase.meanwhile) {
        meanwhile = std::thread([&] {
            started = true;
            pCase.meanwhile();
        });
        while (!started) {
            std::this_thread::yield();
        }
    }
    Script(pCase.answers);
    if (pAtOnce) {
        log.make(pCase.messages);
    } else {
        for (const QString& message : pCase.messages) {
            log.make(message);
        }
    }
    if (meanwhile.joinable()) {
        meanwhile.join();
    }
    Script({});
    TOutcome outcome{Messages(path), Messages(TLog::BackupFileName(path)), log.DroppedMessages()};
    // The report names the last error, the same in every case here.
    for (QStringList* lines : {&outcome.file, &outcome.backup}) {
        for (QString& line : *lines) {
            if (line.startsWith(kReportStart)) {
                line = line.section(QStringLiteral(" -- "), 0, 0);
            }
        }
    }
    return outcome;
}

// Another thread holds the log lock longer than the wait for the counters
// (200 ms), as a slow rewrite of the database log can.
void HoldTheLogLock()
{
    std::lock_guard guard(lockEscrita);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

TEST(TLogBatchTest, MessagesWrittenAtOnceFailAsOneWriteEach)
{
    const QString report1 = kReportStart + QStringLiteral("1 mensagem(ns) não gravada(s)");
    const QString report2 = kReportStart + QStringLiteral("2 mensagem(ns) não gravada(s)");
    const QString y45(45, u'y');
    const TCase cases[] = {
        {"the first attempt fails, the second writes",
         0,
         0,
         {false},
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
         {},
         {{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")}, {}, 0}},
        // The first message uses up its five attempts and the second its one.
        {"six attempts fail",
         0,
         0,
         {false, false, false, false, false, false},
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")},
         {},
         {{QStringLiteral("d"), report2, QStringLiteral("c")}, {}, 0}},
        {"while dropping, the first message fails",
         0,
         1,
         {false},
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
         {},
         {{QStringLiteral("c"), report2, QStringLiteral("b")}, {}, 0}},
        // y fills the file and leaves the dropping state; the report after it
        // moves the full file away and then finds the new one locked: it is
        // not written (its write is made once), and z is.
        {"while dropping, across the size limit",
         60,
         1,
         {false, true, true, false},
         {QStringLiteral("x"), y45, QStringLiteral("z")},
         {},
         {{QStringLiteral("z")}, {y45}, 0}},
        {"across the size limit, the reopened file locked once",
         60,
         0,
         {true, true, false},
         {QStringLiteral("x"), y45, QStringLiteral("z")},
         {},
         {{QStringLiteral("z")}, {y45, QStringLiteral("x")}, 0}},
        {"while dropping, the log lock busy",
         0,
         1,
         {},
         {QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")},
         HoldTheLogLock,
         {{QStringLiteral("m3"), QStringLiteral("m2"), report1, QStringLiteral("m1")}, {}, 0}},
        {"every attempt fails",
         0,
         2,
         {false, false, false},
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
         {},
         {{}, {}, 5}},
        {"an empty set while dropping", 0, 1, {}, {}, {}, {{}, {}, 1}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool atOnce : {false, true}) {
            SCOPED_TRACE(atOnce ? "at once" : "one by one");
            const TOutcome outcome = WriteAll(c, atOnce);
            EXPECT_EQ(outcome.file, c.expected.file);
            EXPECT_EQ(outcome.backup, c.expected.backup);
            EXPECT_EQ(outcome.dropped, c.expected.dropped);
        }
    }
}

}  // namespace
