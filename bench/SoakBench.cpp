// Resident memory over a long run: 1 000 000 activity log lines through the
// window (on the offscreen platform, its log tab on screen) and through the
// headless service's view, each side in a process of its own (this program
// runs itself once per side). 32 threads log as connections do, the main
// thread runs its event loop, and the lines go to the main log file (on tmpfs
// where one exists) and to the view. The process's resident memory (VmRSS) is
// read after the first 10 000 lines and after the last one; the growth
// between them is the figure, in MB per million lines. Afterwards the view
// holds the lines the trim leaves (checked).
//
//   bench_soak [--lines 1000000]
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <unistd.h>

#include "THeadlessView.h"
#include "context/TGlobal.h"
#include "control/TActivityLog.h"
#include "ui/TFMainForm.h"
#include "ui/TLogView.h"
#include "ui/TMessageBox.h"

namespace {

constexpr int kThreads = 32;
constexpr int kFirstLines = 10000;

void Check(bool pOk, const char* pWhat)
{
    if (!pOk) {
        std::fprintf(stderr, "bench_soak: %s\n", pWhat);
        std::exit(1);
    }
}

// VmRSS in kB.
long ResidentKb()
{
    QFile file(QStringLiteral("/proc/self/status"));
    Check(file.open(QIODevice::ReadOnly), "no /proc/self/status");
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

QString Line(int pThread, int pLine)
{
    return QStringLiteral("<-- \x02%1R|%2|^^^GLU|98|mg/dL||N||F\r\x03"
                          "4A\r\n (conexão %3)")
        .arg(pLine % 8)
        .arg(pLine)
        .arg(pThread);
}

// Logs pLines lines from kThreads threads through pLog while the main thread
// runs its event loop; the resident memory after the first kFirstLines lines
// (every thread past its share of them) and at the end.
void Soak(TActivityLog& pLog, int pLines, long& pFirst, long& pLast, const std::function<void()>& pSettle)
{
    const int perThread = pLines / kThreads;
    std::atomic<int> pastFirst{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                pLog.DoLog(Line(t, i));
                if (i + 1 == kFirstLines / kThreads) {
                    ++pastFirst;
                }
            }
            ++finished;
        });
    }
    pFirst = -1;
    while (finished.load() < kThreads) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (pFirst < 0 && pastFirst.load() == kThreads) {
            pSettle();
            pFirst = ResidentKb();
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    pSettle();
    pLast = ResidentKb();
}

int RunSide(const QString& pSide, int pLines)
{
    QTemporaryDir folder(QFile::exists(QStringLiteral("/dev/shm")) ? QStringLiteral("/dev/shm/quillon-soak-XXXXXX")
                                                                   : QString());
    Check(folder.isValid(), "no temporary folder");
    TGlobal global(folder.filePath(QStringLiteral("quillon")));
    long first = 0;
    long last = 0;
    int viewLines = 0;
    if (pSide == u"window") {
        TMessageBox::SetHandler([](const TMessageBox::TRequest&) {});
        TFMainForm form(global);
        form.show();
        form.findChild<QTabWidget*>(QStringLiteral("PageControl1"))
            ->setCurrentWidget(form.findChild<QWidget*>(QStringLiteral("tsLogs")));
        const auto settle = [&] {
            form.LogView().Flush();
            QCoreApplication::processEvents();
        };
        Soak(form.ActivityLog(), pLines, first, last, settle);
        auto* logs = form.findChild<QPlainTextEdit*>(QStringLiteral("mmoLogs"));
        viewLines = logs->document()->blockCount();
        Check(viewLines == form.LogLineCount(), "the view's document and its count differ");
        // The soak's lines, with at most a few of the window's own (its
        // database attempts) among them.
        int soaked = 0;
        for (QTextBlock block = logs->document()->begin(); block.isValid(); block = block.next()) {
            soaked += block.text().startsWith(QStringLiteral("<-- <STX>")) ? 1 : 0;
        }
        Check(soaked >= viewLines - 20, "the view holds other lines than the logged ones");
    } else {
        std::FILE* out = std::fopen("/dev/null", "w");
        THeadlessView view(global.config, out, out);
        TActivityLog log(global.log, view);
        Soak(log, pLines, first, last, [] { QCoreApplication::processEvents(); });
        viewLines = view.LogLineCount();
    }
    const int total = (pLines / kThreads) * kThreads;
    // Trimmed to 800 at the 1001st line and every 200 after it (the window
    // logs lines of its own too: the count within the bounds).
    Check(viewLines >= 801 && viewLines <= 1000, "the view does not hold what the trim leaves");
    std::printf("%s %ld %ld %d\n", pSide.toLatin1().constData(), first, last, total);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int lines = 1000000;
    QString side;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (qstrcmp(argv[i], "--lines") == 0) {
            lines = atoi(argv[i + 1]);
        } else if (qstrcmp(argv[i], "--side") == 0) {
            side = QString::fromLatin1(argv[i + 1]);
        }
    }
    if (!side.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication application(argc, argv);
        return RunSide(side, lines);
    }
    std::printf("%-9s %12s %12s %10s %18s\n", "side", "RSS at 10k", "RSS at end", "lines", "growth MB/Mlines");
    for (const char* name : {"window", "headless"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(
            QString::fromLocal8Bit(argv[0]),
            {QStringLiteral("--side"), QString::fromLatin1(name), QStringLiteral("--lines"), QString::number(lines)});
        Check(child.waitForFinished(-1) && child.exitCode() == 0, "a side failed");
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        Check(fields.size() == 4, "a side printed no figures");
        const double first = fields[1].toDouble() / 1024;
        const double last = fields[2].toDouble() / 1024;
        const double million = (fields[3].toDouble() - kFirstLines) / 1e6;
        std::printf(
            "%-9s %9.1f MB %9.1f MB %10s %18.2f\n", name, first, last, fields[3].constData(), (last - first) / million);
        std::fflush(stdout);
    }
    return 0;
}
