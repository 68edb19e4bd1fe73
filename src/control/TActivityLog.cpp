#include "TActivityLog.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <QSocketNotifier>

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "control/TControlView.h"
#include "log/TLog.h"

namespace {

struct TTag
{
    char16_t character;
    const char16_t* tag;
};

constexpr std::array<TTag, 8> kTags{{
    {0x05, u"<ENQ>"},
    {0x04, u"<EOT>"},
    {0x06, u"<ACK>"},
    {0x15, u"<NAK>"},
    {0x02, u"<STX>"},
    {0x03, u"<ETX>"},
    {0x0A, u"<LF>"},
    {0x0D, u"<CR>"},
}};

constexpr std::array<const char16_t*, 4> CONTROL_ONLY_LINES{u"--> <ACK>", u"<-- <ACK>", u"--> <NAK>", u"<-- <NAK>"};

}  // namespace

TActivityLog::TActivityLog(TLog& pLog, TControlView& pView)
    : log(pLog)
    , view(pView)
    , mainThread(std::this_thread::get_id())
    , wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // The wake-up is our own descriptor rather than a queued Qt call, so that the
    // hand-off involves no Qt object across threads.
    if (wakeFd >= 0) {
        wakeNotifier = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
        QObject::connect(wakeNotifier.get(), &QSocketNotifier::activated, wakeNotifier.get(), [this] {
            uint64_t count = 0;
            [[maybe_unused]] const auto bytes = read(wakeFd, &count, sizeof count);
            RunPendingLines();
        });
    }
}

TActivityLog::~TActivityLog()
{
    {
        std::lock_guard guard(lock);
        closed = true;
        for (TPendingLine* item : pending) {
            MarkWritten(*item);
        }
        pending.clear();
    }
    // No thread writes the wake-up any more: each wrote it under the lock,
    // before closed was set.
    wakeNotifier.reset();
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

void TActivityLog::WaitUntilWritten(TPendingLine& pItem)
{
    for (;;) {
        uint32_t state = pItem.state.load(std::memory_order_acquire);
        if (state == kWritten) {
            return;
        }
        if (state == kWaiting && !pItem.state.compare_exchange_strong(state, kSleeping, std::memory_order_acq_rel)) {
            continue;
        }
        // Returns at once when the state is no longer kSleeping; a spurious
        // wake-up only goes round the loop again.
        syscall(
            SYS_futex, reinterpret_cast<uint32_t*>(&pItem.state), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
}

void TActivityLog::MarkWritten(TPendingLine& pItem)
{
    // The waiter may see kWritten and leave before the wake: a wake at an
    // address that no longer holds the item is at worst a spurious wake-up of
    // whatever waits there now, which every futex user tolerates.
    if (pItem.state.exchange(kWritten, std::memory_order_acq_rel) == kSleeping) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&pItem.state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

namespace {

// C0, DEL and C1: characters a terminal may act on (ESC begins a command,
// and so does U+009B on some) instead of showing them.
bool IsControl(QChar pChar)
{
    const char16_t code = pChar.unicode();
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

}  // namespace

QString TActivityLog::RenderLine(const QString& pTxt)
{
    // Every line of the program passes here; most hold no control character.
    if (std::none_of(pTxt.begin(), pTxt.end(), IsControl)) {
        return pTxt;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString line;
    line.reserve(pTxt.size() + 32);
    for (const QChar c : pTxt) {
        if (!IsControl(c)) {
            line.append(c);
            continue;
        }
        const auto tag =
            std::find_if(kTags.begin(), kTags.end(), [c](const TTag& pTag) { return pTag.character == c.unicode(); });
        if (tag != kTags.end()) {
            line.append(QString::fromUtf16(tag->tag));
        } else {
            const char16_t code = c.unicode();
            line.append(u'<');
            line.append(QLatin1Char(kHex[code >> 4]));
            line.append(QLatin1Char(kHex[code & 0xF]));
            line.append(u'>');
        }
    }
    return line;
}

bool TActivityLog::IsControlOnlyLine(const QString& pRenderedLine)
{
    QString bare = pRenderedLine;
    bare.remove(QStringLiteral("<CR>"));
    bare.remove(QStringLiteral("<LF>"));
    for (const char16_t* controlOnly : CONTROL_ONLY_LINES) {
        if (bare == QString::fromUtf16(controlOnly)) {
            return true;
        }
    }
    return false;
}

void TActivityLog::DoLog(const QString& pTxt)
{
    const QString line = RenderLine(pTxt);
    if (IsControlOnlyLine(line)) {
        return;
    }
    if (std::this_thread::get_id() == mainThread) {
        WriteLines(QStringList{line});
        return;
    }
    TPendingLine item{line};
    {
        std::lock_guard guard(lock);
        if (closed || wakeFd < 0) {
            return;
        }
        // The main thread takes the whole queue each time: it needs waking
        // only when it may have found it empty.
        if (pending.empty()) {
            const uint64_t one = 1;
            [[maybe_unused]] const auto bytes = write(wakeFd, &one, sizeof one);
        }
        pending.push_back(&item);
    }
    WaitUntilWritten(item);
}

std::function<void(const QString&)> TActivityLog::LogFunction()
{
    return [this](const QString& pTxt) { DoLog(pTxt); };
}

void TActivityLog::RunPendingLines()
{
    for (;;) {
        // Every line handed over so far goes to the file in one write: with
        // many connections logging at once, each waits for one rewrite of the
        // file, not for one per line in front of its own.
        std::vector<TPendingLine*> items;
        {
            std::lock_guard guard(lock);
            if (pending.empty()) {
                return;
            }
            items.assign(pending.begin(), pending.end());
            pending.clear();
        }
        // The callers wait on their items, so they stay valid until marked written.
        QStringList lines;
        lines.reserve(qsizetype(items.size()));
        for (const TPendingLine* item : items) {
            lines.append(item->line);
        }
        WriteLines(lines);
        // Each waiting thread is woken alone, once its line is in the file and
        // the view; the lock is not needed, the items are no longer queued.
        for (TPendingLine* item : items) {
            MarkWritten(*item);
        }
    }
}

int TActivityLog::PendingLines() const
{
    std::lock_guard guard(lock);
    return static_cast<int>(pending.size());
}

void TActivityLog::WriteLines(const QStringList& pLines)
{
    // Lines the file refuses still reach the view (TLog never throws).
    log.make(pLines);
    for (const QString& line : pLines) {
        try {
            const int count = view.LogLineCount();
            if (count >= kMaxViewLines) {
                view.DeleteFirstLogLines(count - kViewLinesAfterTrim);
            }
            view.AppendLogLine(line);
        } catch (...) {
            // A view that fails must not keep a logging thread waiting for
            // ever, nor keep the lines after this one from the view.
        }
    }
    try {
        view.LogLinesDone();
    } catch (...) {
    }
}

void TActivityLog::NotifyError(const QString& pContext, const QString& pMessage, const QString& pCaption)
{
    DoLog(QStringLiteral("[ERRO] -> %1: %2").arg(pContext, pMessage));
    if (view.IsWindowVisible()) {
        view.ShowMessage(TControlView::TIcon::Error, pMessage, pCaption);
    } else {
        view.ShowHiddenError(pMessage, pCaption);
    }
}
