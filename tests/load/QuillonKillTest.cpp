#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "LoadTestSupport.h"
#include "QtPrinters.h"
#include "query/TResultSpool.h"

// The real quillon executable, headless, killed with SIGKILL again and again
// while analyzers with flow control send result messages, and started again
// after each kill. An analyzer counts a message delivered once it has read the
// ACK of the frame holding the terminator record; until then it keeps the
// message and sends it again, whole, on a new connection. At the end every
// message is in the results folder once and whole, and no temporary file is
// left. The kill instants come from a seeded generator whose seed is printed
// (QUILLON_KILL_SEED draws the same instants again); QUILLON_KILL_RUNS sets
// the number of kills, 5 by default.

namespace {

using namespace Qt::Literals::StringLiterals;
using TClock = std::chrono::steady_clock;

constexpr int kAnalyzers = 4;
// New messages each analyzer sends once the last run of the program has
// begun, so that the run the check looks at has served traffic too.
constexpr int kLastRunMessages = 3;
// A kill comes at most kLongestAfterLastFrame after a message's last frame
// went out, the n-th since the program announced that it serves (n from 1 to
// kMostLastFramesBeforeKill): there a program that stores and acknowledges in
// the wrong order loses or doubles the result. For n = 0 it comes between
// kShortestAfterAnnouncement and kLongestAfterAnnouncement after the
// announcement, while the analyzers come back.
constexpr int kMostLastFramesBeforeKill = 6;
constexpr std::chrono::microseconds kLongestAfterLastFrame{20000};
constexpr std::chrono::microseconds kShortestAfterAnnouncement{20000};
constexpr std::chrono::microseconds kLongestAfterAnnouncement{300000};
// An instrument's pause before it tries a message again.
constexpr int kShortestBackOffMs = 5;
constexpr int kLongestBackOffMs = 50;
// Safety nets against a program that stopped serving, never measurements.
constexpr std::chrono::minutes kMessageLimit{2};
constexpr std::chrono::seconds kLastFramesLimit{60};
constexpr std::chrono::seconds kExitLimit{60};
// The spool's timer delivers every 10 s: three of its passes.
constexpr std::chrono::seconds kFilesLimit{30};
// Fault lines printed at most.
constexpr int kShownFaults = 40;

int Count(const char* pName, int pDefault)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(pName, &ok);
    return ok && value >= 0 ? value : pDefault;
}

quint32 Seed()
{
    bool ok = false;
    const quint32 given = qEnvironmentVariable("QUILLON_KILL_SEED").toUInt(&ok);
    return ok ? given : QRandomGenerator::system()->generate();
}

// One try at sending a message, from its ENQ (or the connection) to the end
// of the exchange.
struct TAttempt
{
    TClock::time_point began;
    TClock::time_point ended;
    int framesSent = 0;  // frames written, each once however often a NAK repeated it
    int framesAcknowledged = 0;
    bool lastFrameSent = false;
    std::optional<TClock::time_point> finalAck;  // when the ACK of the last frame was read
    QString error;                               // how the exchange ended, empty after its EOT
};

struct TMessage
{
    int analyzer = 0;
    QString sampleId;
    QStringList records;
    QByteArray content;  // the file Quillon is to write
    QList<TAttempt> attempts;

    const TAttempt* Delivery() const
    {
        return !attempts.isEmpty() && attempts.last().finalAck ? &attempts.last() : nullptr;
    }
};

// When one kill comes: delay after the lastFrames-th last frame of a message
// sent since the program announced that it serves (after the announcement
// itself when lastFrames is 0).
struct TKillPlan
{
    int lastFrames = 0;
    std::chrono::microseconds delay{0};
};

struct TKill
{
    int number = 0;
    TKillPlan plan;
    TClock::time_point announced;
    TClock::time_point at;
    int deliveredInRun = 0;
    QString error;  // why it did not come
};

// What the analyzers, the killer and the test's thread share: the last
// frames sent and the messages delivered so far, and the campaign's phase.
// Safe from any thread.
class TCampaign
{
public:
    void LastFrameSent()
    {
        {
            const std::lock_guard guard(lock);
            ++lastFrames;
        }
        changed.notify_all();
    }

    int LastFrames() const
    {
        const std::lock_guard guard(lock);
        return lastFrames;
    }

    void Delivered() { ++delivered; }
    int Deliveries() const { return delivered; }

    // Until pCount last frames are sent in all (true), pDeadline passes or the
    // campaign stops.
    bool WaitForLastFrames(int pCount, TClock::time_point pDeadline)
    {
        std::unique_lock guard(lock);
        return changed.wait_until(guard, pDeadline, [&] { return stopped || lastFrames >= pCount; }) && !stopped;
    }

    // Until pAt (true) or until the campaign stops.
    bool WaitUntil(TClock::time_point pAt)
    {
        std::unique_lock guard(lock);
        return !changed.wait_until(guard, pAt, [&] { return stopped; });
    }

    void Stop()
    {
        {
            const std::lock_guard guard(lock);
            stopped = true;
        }
        changed.notify_all();
    }

    bool Stopped() const
    {
        const std::lock_guard guard(lock);
        return stopped;
    }

    void BeginLastRun() { lastRun = true; }
    bool InLastRun() const { return lastRun; }

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    int lastFrames = 0;
    bool stopped = false;
    std::atomic<int> delivered{0};
    std::atomic<bool> lastRun{false};
};

// One analyzer with flow control, on a thread of its own, as an E1381
// instrument: quillon-sim's TAnalyzerSim sends each message (ENQ, each frame
// waiting for its ACK, a NAK's frame again up to 6 times, EOT), and a message
// not delivered is kept and sent again, whole, on a new connection after a
// short back-off. The simulator's transcript tells the instant the ACK of the
// last frame is read: the message is delivered then, whatever becomes of the
// EOT after it. The messages are read by the test's thread once Done().
class TInstrument
{
public:
    TInstrument(int pNumber, TSimOptions pOptions, QString pTag, quint32 pSeed, TCampaign& pCampaign)
        : number(pNumber)
        , options(std::move(pOptions))
        , tag(std::move(pTag))
        , backOff(pSeed)
        , campaign(pCampaign)
    {}

    void Run()
    {
        TSimOptions withTranscript = options;
        withTranscript.transcript = [this](const QString& pLine) { Note(pLine); };
        TAnalyzerSim sim(withTranscript);
        int lastRunMessages = kLastRunMessages;
        bool pending = false;
        while (!campaign.Stopped()) {
            if (!pending) {
                if (campaign.InLastRun() && lastRunMessages-- == 0) {
                    break;
                }
                NewMessage();
                pending = true;
            }
            TMessage& message = messages.last();
            TAttempt next;
            next.began = TClock::now();
            message.attempts.append(next);
            frameOut = false;
            lastFrame.clear();
            const TSimResult result = sim.SendResults(message.records);
            TAttempt& attempt = message.attempts.last();
            attempt.ended = TClock::now();
            attempt.error = result.error;
            if (attempt.finalAck) {
                pending = false;
                continue;
            }
            if (result.Ok()) {
                error = QStringLiteral("analyzer %1, %2: the exchange ended without the ACK of its last frame read")
                            .arg(number)
                            .arg(message.sampleId);
                break;
            }
            if (attempt.ended - message.attempts.first().began > kMessageLimit) {
                error = QStringLiteral("analyzer %1, %2: not delivered in %3 attempts within %4 s; the last: %5")
                            .arg(number)
                            .arg(message.sampleId)
                            .arg(message.attempts.size())
                            .arg(std::chrono::seconds(kMessageLimit).count())
                            .arg(result.error);
                break;
            }
            // An instrument's back-off before it tries again; nothing is awaited.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(backOff.bounded(kShortestBackOffMs, kLongestBackOffMs + 1)));
        }
        sim.Close();
        done = true;
    }

    bool Done() const { return done; }
    const QList<TMessage>& Messages() const { return messages; }
    const QString& Error() const { return error; }

private:
    void NewMessage()
    {
        const int index = int(messages.size());
        TMessage message;
        message.analyzer = number;
        message.sampleId = TLoadRun::ResultSampleId(tag, number, index);
        message.records = TLoadRun::ResultMessage(tag, number, index);
        message.content = TLoadRun::ResultFileContent(message.records, true);
        messages.append(message);
    }

    // Every byte the simulator writes ("--> ", before the write) and reads
    // ("<-- ", as soon as it is read), control characters as tags.
    void Note(const QString& pLine)
    {
        TAttempt& attempt = messages.last().attempts.last();
        if (pLine.startsWith(u"--> <STX>"_s)) {
            if (pLine != lastFrame) {
                ++attempt.framesSent;
                lastFrame = pLine;
            }
            frameOut = true;
            // The frame of the terminator record: the message's last.
            lastFrameOut = pLine.contains(u"L|1|N<CR><ETX>"_s);
            if (lastFrameOut && !attempt.lastFrameSent) {
                attempt.lastFrameSent = true;
                campaign.LastFrameSent();
            }
        } else if (pLine.startsWith(u"--> "_s)) {
            frameOut = false;
        } else if (frameOut && (pLine == u"<-- <ACK>"_s || pLine == u"<-- <EOT>"_s)) {
            // EOT in place of ACK accepts the frame too (ASTM E1381).
            frameOut = false;
            ++attempt.framesAcknowledged;
            if (lastFrameOut) {
                attempt.finalAck = TClock::now();
                campaign.Delivered();
            }
        }
    }

    const int number;
    const TSimOptions options;
    const QString tag;
    QRandomGenerator backOff;
    TCampaign& campaign;
    QList<TMessage> messages;
    QString error;
    std::atomic<bool> done{false};
    // The exchange so far: a frame written and not answered yet, and which.
    bool frameOut = false;
    bool lastFrameOut = false;
    QString lastFrame;
};

// The analyzers on their threads; stops the campaign and joins them when it goes.
class TFleet
{
public:
    TFleet(TCampaign& pCampaign, const TSimOptions& pOptions, const QString& pTag, quint32 pSeed)
        : campaign(pCampaign)
    {
        for (int a = 0; a < kAnalyzers; ++a) {
            instruments.push_back(std::make_unique<TInstrument>(a, pOptions, pTag, pSeed + 1 + quint32(a), campaign));
        }
        for (const auto& instrument : instruments) {
            threads.emplace_back([one = instrument.get()] { one->Run(); });
        }
    }

    ~TFleet()
    {
        campaign.Stop();
        Join();
    }

    TFleet(const TFleet&) = delete;
    TFleet& operator=(const TFleet&) = delete;

    bool Done() const
    {
        return std::all_of(instruments.begin(), instruments.end(), [](const auto& pOne) { return pOne->Done(); });
    }

    void Join()
    {
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // After Join.
    QList<TMessage> Messages() const
    {
        QList<TMessage> all;
        for (const auto& instrument : instruments) {
            all += instrument->Messages();
        }
        return all;
    }

    QStringList Errors() const
    {
        QStringList errors;
        for (const auto& instrument : instruments) {
            if (!instrument->Error().isEmpty()) {
                errors.append(instrument->Error());
            }
        }
        return errors;
    }

private:
    TCampaign& campaign;
    std::vector<std::unique_ptr<TInstrument>> instruments;
    std::vector<std::thread> threads;
};

// Kills pPid with SIGKILL at the instant pPlan draws, counting the last
// frames and the deliveries from pBaseFrames and pBaseDeliveries (those made
// before the announcement).
TKill Kill(TCampaign& pCampaign,
           int pNumber,
           TKillPlan pPlan,
           qint64 pPid,
           TClock::time_point pAnnounced,
           int pBaseFrames,
           int pBaseDeliveries)
{
    TKill kill;
    kill.number = pNumber;
    kill.plan = pPlan;
    kill.announced = pAnnounced;
    TClock::time_point from = pAnnounced;
    if (pPlan.lastFrames > 0) {
        if (!pCampaign.WaitForLastFrames(pBaseFrames + pPlan.lastFrames, TClock::now() + kLastFramesLimit)) {
            kill.error = QStringLiteral("kill %1: %2 of the %3 last frames it waits for within %4 s")
                             .arg(pNumber)
                             .arg(pCampaign.LastFrames() - pBaseFrames)
                             .arg(pPlan.lastFrames)
                             .arg(std::chrono::seconds(kLastFramesLimit).count());
            return kill;
        }
        from = TClock::now();
    }
    // The instant itself is what the wait is for.
    if (!pCampaign.WaitUntil(from + pPlan.delay)) {
        kill.error = QStringLiteral("kill %1: the campaign stopped first").arg(pNumber);
        return kill;
    }
    kill.at = TClock::now();
    if (::kill(pid_t(pPid), SIGKILL) != 0) {
        kill.error = QStringLiteral("kill %1: %2").arg(pNumber).arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    kill.deliveredInRun = pCampaign.Deliveries() - pBaseDeliveries;
    return kill;
}

// Times of the campaign, for the report: milliseconds since its start, and
// the kill nearest to an instant.
class TTimeline
{
public:
    explicit TTimeline(TClock::time_point pStart)
        : start(pStart)
    {}

    QString At(TClock::time_point pAt) const
    {
        return QStringLiteral("+%1 ms").arg(std::chrono::duration<double, std::milli>(pAt - start).count(), 0, 'f', 1);
    }

    // "3.2 ms before kill 4 (+1237.7 ms)", or that no kill came at all.
    QString NearestKill(TClock::time_point pAt, const QList<TKill>& pKills) const
    {
        const TKill* nearest = nullptr;
        for (const TKill& kill : pKills) {
            if (nearest == nullptr || Distance(kill.at, pAt) < Distance(nearest->at, pAt)) {
                nearest = &kill;
            }
        }
        if (nearest == nullptr) {
            return u"no kill in the campaign"_s;
        }
        const double ms = std::chrono::duration<double, std::milli>(nearest->at - pAt).count();
        return QStringLiteral("%1 ms %2 kill %3 (%4)")
            .arg(std::abs(ms), 0, 'f', 1)
            .arg(ms >= 0 ? u"before"_s : u"after"_s)
            .arg(nearest->number)
            .arg(At(nearest->at));
    }

    QString Story(const TAttempt& pAttempt, int pNumber, int pRecords, const QList<TKill>& pKills) const
    {
        QString story = QStringLiteral("attempt %1 %2: %3 of %4 frames sent, %5 acknowledged")
                            .arg(pNumber)
                            .arg(At(pAttempt.began))
                            .arg(pAttempt.framesSent)
                            .arg(pRecords)
                            .arg(pAttempt.framesAcknowledged);
        if (pAttempt.finalAck) {
            story += QStringLiteral(", the last ACK read at %1, %2")
                         .arg(At(*pAttempt.finalAck), NearestKill(*pAttempt.finalAck, pKills));
        } else {
            story += QStringLiteral(", ended at %1, %2").arg(At(pAttempt.ended), NearestKill(pAttempt.ended, pKills));
        }
        if (!pAttempt.error.isEmpty()) {
            story += u": "_s + pAttempt.error;
        }
        return story;
    }

private:
    static TClock::duration Distance(TClock::time_point pA, TClock::time_point pB)
    {
        return pA > pB ? pA - pB : pB - pA;
    }

    TClock::time_point start;
};

// What the results folder and the spool hold at the end.
struct TInventory
{
    QMap<QString, QStringList> filesOf;  // sample identifier -> its result files
    QStringList unknown;                 // result files no message accounts for
    QStringList leftovers;               // anything else: temporary files, folders
    QStringList waiting;                 // results still in the spool
};

TInventory Take(const QString& pResults, const QString& pSpool, const QString& pTag)
{
    TInventory inventory;
    // The identifier, and the suffix Quillon gives a second file of the same
    // identifier ("-01").
    static const QString kPattern = u"^(%1-A\\d{3}-R\\d{4,})(-\\d{2,})?\\.astm$"_s;
    const QRegularExpression named(kPattern.arg(QRegularExpression::escape(pTag)));
    const auto everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QFileInfo& entry : QDir(pResults).entryInfoList(everything, QDir::Name)) {
        const QString name = entry.fileName();
        if (!entry.isFile() || name.startsWith(u'.') || !name.endsWith(u".astm"_s)) {
            inventory.leftovers.append(entry.filePath());
            continue;
        }
        const QRegularExpressionMatch match = named.match(name);
        if (match.hasMatch()) {
            inventory.filesOf[match.captured(1)].append(entry.filePath());
        } else {
            inventory.unknown.append(entry.filePath());
        }
    }
    for (const QFileInfo& entry : QDir(pSpool).entryInfoList(everything, QDir::Name)) {
        const QString name = entry.fileName();
        if (entry.isFile() && !name.startsWith(u'.') && name.endsWith(u".astm"_s)) {
            inventory.waiting.append(entry.filePath());
        } else if (!(entry.isFile() && name.startsWith(u".claimant-"_s))) {
            // A delivering process's lock file holds no result and never
            // becomes one; the spool's next delivery removes those of ended
            // processes.
            inventory.leftovers.append(entry.filePath());
        }
    }
    return inventory;
}

// The first line where pContent differs from pExpected.
QString FirstDifference(const QByteArray& pContent, const QByteArray& pExpected)
{
    const QList<QByteArray> lines = pContent.split('\n');
    const QList<QByteArray> expected = pExpected.split('\n');
    for (qsizetype i = 0; i < std::max(lines.size(), expected.size()); ++i) {
        const QByteArray line = i < lines.size() ? lines.at(i) : "(none)";
        const QByteArray sent = i < expected.size() ? expected.at(i) : "(none)";
        if (line != sent) {
            return QStringLiteral("line %1 is \"%2\" where \"%3\" was sent")
                .arg(i + 1)
                .arg(QString::fromLatin1(line.trimmed()), QString::fromLatin1(sent.trimmed()));
        }
    }
    return {};
}

class TKillCampaign : public loadtest::TQuillonUnderLoad
{};

// Kills at instants drawn from the seed, while four analyzers send; after the
// last, the program serves a last run and the files are checked. The lost or
// doubled messages are told with their attempts and the kill nearest to them:
// a message lost whose last ACK was read just before a kill was acknowledged
// before it was stored; one doubled whose first attempt sent its last frame
// and ended at a kill without the ACK read was stored and sent again. A fault
// with no kill near it points elsewhere.
TEST_F(TKillCampaign, NoDeliveredResultLostOrDoubled)
{
    const int kills = Count("QUILLON_KILL_RUNS", 5);
    const quint32 seed = Seed();
    std::cout << "kill campaign: seed " << seed << " (QUILLON_KILL_SEED=" << seed << " draws the same instants), "
              << kills << " kills, " << kAnalyzers << " analyzers\n";
    QRandomGenerator planner(seed);
    QList<TKillPlan> plans;
    for (int k = 0; k < kills; ++k) {
        TKillPlan plan;
        plan.lastFrames = int(planner.bounded(kMostLastFramesBeforeKill + 1));
        plan.delay = plan.lastFrames > 0
                         ? std::chrono::microseconds(planner.bounded(quint32(kLongestAfterLastFrame.count()) + 1))
                         : std::chrono::microseconds(planner.bounded(quint32(kShortestAfterAnnouncement.count()),
                                                                     quint32(kLongestAfterAnnouncement.count()) + 1));
        plans.append(plan);
    }

    StartQuillon();
    ASSERT_FALSE(HasFatalFailure());
    TSimOptions options;
    options.port = quint16(port);
    options.sender = u"quillon-load"_s;
    options.encoding = TLoadRun::EncodingOfSetting(TConfigJson(folder.ConfigFile()).Snapshot()->tcpServer.encoding);
    // Safety nets only: a killed program closes its connections at once.
    options.senderMs = 30000;
    options.receiverMs = 30000;

    TCampaign campaign;
    const TTimeline timeline(TClock::now());
    TFleet fleet(campaign, options, tag, seed);
    QList<TKill> done;
    for (int k = 0; k < kills; ++k) {
        const int frames = campaign.LastFrames();
        const int deliveries = campaign.Deliveries();
        const TClock::time_point announced = TClock::now();
        const qint64 pid = program->Pid();
        auto killing = std::async(std::launch::async, [&, k, pid, frames, deliveries, announced] {
            return Kill(campaign, k + 1, plans.at(k), pid, announced, frames, deliveries);
        });
        auto killed = [&] { return killing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        // Quillon's output is read meanwhile: a full pipe would stop its logging.
        const bool over = QTest::qWaitFor(
            [&] {
                program->Out();
                return killed() || !program->Running();
            },
            loadtest::Milliseconds(loadtest::kPhaseLimit));
        // A program killed ends a moment after the killer's call returns.
        if (!killed() && killing.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            campaign.Stop();
            ADD_FAILURE() << "before kill " << k + 1 << " the program "
                          << (over ? "ended by itself" : "went on without the kill") << "\n"
                          << program->Out().toStdString() << program->Err().toStdString();
            break;
        }
        TKill kill = killing.get();
        if (!kill.error.isEmpty()) {
            campaign.Stop();
            ADD_FAILURE() << kill.error.toStdString() << "\n" << program->Out().toStdString();
            break;
        }
        done.append(kill);
        const bool ended = QTest::qWaitFor(
            [&] {
                program->Out();
                return !program->Running();
            },
            loadtest::Milliseconds(kExitLimit));
        EXPECT_TRUE(ended) << "the program outlived SIGKILL " << kill.number;
        program.reset();
        if (k + 1 == kills) {
            campaign.BeginLastRun();
        }
        StartProgram();
        if (HasFatalFailure()) {
            campaign.Stop();
            break;
        }
    }
    if (kills == 0) {
        campaign.BeginLastRun();
    }
    const bool finished = QTest::qWaitFor(
        [&] {
            if (program) {
                program->Out();
            }
            return fleet.Done();
        },
        loadtest::Milliseconds(loadtest::kPhaseLimit));
    EXPECT_TRUE(finished) << "the analyzers did not finish";
    campaign.Stop();
    fleet.Join();
    const QList<TMessage> messages = fleet.Messages();
    EXPECT_EQ(fleet.Errors(), QStringList());
    ASSERT_TRUE(program != nullptr);
    EXPECT_TRUE(program->Running());

    // Every delivered message is in the results folder as soon as the program
    // stores before it acknowledges; the spool's timer may still hold some.
    const QString results = ResultsFolder();
    const QString spool = folder.FilePath(TResultSpool::kFolderName);
    TInventory inventory;
    const bool arrived = QTest::qWaitFor(
        [&] {
            program->Out();
            inventory = Take(results, spool, tag);
            return inventory.waiting.isEmpty()
                   && std::all_of(messages.begin(), messages.end(), [&](const TMessage& pMessage) {
                          return pMessage.Delivery() == nullptr || inventory.filesOf.contains(pMessage.sampleId);
                      });
        },
        loadtest::Milliseconds(kFilesLimit));
    inventory = Take(results, spool, tag);

    int delivered = 0;
    int sentAgain = 0;
    int sentAgainAfterLastFrame = 0;
    int attemptsCut = 0;
    int filesFound = 0;
    int lost = 0;
    int doubled = 0;
    int notWhole = 0;
    QStringList faults;
    QSet<QString> known;
    for (const TMessage& message : messages) {
        known.insert(message.sampleId);
        const TAttempt* delivery = message.Delivery();
        delivered += delivery != nullptr ? 1 : 0;
        int withFrames = 0;
        bool lastFrameUnanswered = false;
        for (const TAttempt& attempt : message.attempts) {
            withFrames += attempt.framesSent > 0 ? 1 : 0;
            attemptsCut += attempt.finalAck ? 0 : 1;
            lastFrameUnanswered = lastFrameUnanswered || (attempt.lastFrameSent && !attempt.finalAck);
        }
        sentAgain += withFrames > 1 ? 1 : 0;
        sentAgainAfterLastFrame += lastFrameUnanswered ? 1 : 0;

        const QStringList files = inventory.filesOf.value(message.sampleId);
        filesFound += int(files.size());
        auto story = [&] {
            QStringList lines;
            for (qsizetype i = 0; i < message.attempts.size(); ++i) {
                lines.append(u"    "_s
                             + timeline.Story(message.attempts.at(i), int(i + 1), int(message.records.size()), done));
            }
            return lines.join(u'\n');
        };
        if (delivery == nullptr) {
            faults.append(QStringLiteral("never delivered %1 (analyzer %2), %3 file(s):\n%4")
                              .arg(message.sampleId)
                              .arg(message.analyzer)
                              .arg(files.size())
                              .arg(story()));
            continue;
        }
        if (files.isEmpty()) {
            ++lost;
            faults.append(QStringLiteral("lost %1 (analyzer %2): no file; its last ACK read at %3, %4\n%5")
                              .arg(message.sampleId)
                              .arg(message.analyzer)
                              .arg(timeline.At(*delivery->finalAck), timeline.NearestKill(*delivery->finalAck, done))
                              .arg(story()));
            continue;
        }
        if (files.size() > 1) {
            ++doubled;
            faults.append(QStringLiteral("doubled %1 (analyzer %2): %3 files (%4)\n%5")
                              .arg(message.sampleId)
                              .arg(message.analyzer)
                              .arg(files.size())
                              .arg(files.join(u", "_s), story()));
        }
        for (const QString& file : files) {
            const QByteArray content = apptest::ReadFile(file);
            if (content != message.content) {
                ++notWhole;
                faults.append(QStringLiteral("not whole %1: %2 holds %3 bytes of the %4 sent; %5\n%6")
                                  .arg(message.sampleId, file)
                                  .arg(content.size())
                                  .arg(message.content.size())
                                  .arg(FirstDifference(content, message.content), story()));
            }
        }
    }
    for (auto it = inventory.filesOf.cbegin(); it != inventory.filesOf.cend(); ++it) {
        if (!known.contains(it.key())) {
            inventory.unknown += it.value();
        }
    }
    // A temporary file holds the result being stored when the kill came: which
    // one, and whether that result got its file all the same. They are few,
    // and go first.
    static const QRegularExpression kPatient(u"P\\|1\\|\\|([^|\\r\\n]+)"_s);
    for (const QString& leftover : std::as_const(inventory.leftovers)) {
        const QByteArray content = apptest::ReadFile(leftover);
        const QString id = kPatient.match(QString::fromLatin1(content)).captured(1);
        faults.prepend(QStringLiteral("left over %1: %2 bytes%3")
                           .arg(leftover)
                           .arg(content.size())
                           .arg(id.isEmpty() ? QString()
                                             : QStringLiteral(", the result %1, which has %2 file(s)")
                                                   .arg(id)
                                                   .arg(inventory.filesOf.value(id).size())));
    }

    for (const TKill& kill : std::as_const(done)) {
        std::cout << QStringLiteral("kill %1: drawn %3 ms after %2; the run served from %4, killed at %5 with %6 "
                                    "delivered in it")
                         .arg(kill.number)
                         .arg(kill.plan.lastFrames > 0
                                  ? QStringLiteral("the last frame of message %1 of the run").arg(kill.plan.lastFrames)
                                  : u"the announcement"_s)
                         .arg(double(kill.plan.delay.count()) / 1000, 0, 'f', 1)
                         .arg(timeline.At(kill.announced), timeline.At(kill.at))
                         .arg(kill.deliveredInRun)
                         .toStdString()
                  << "\n";
    }
    std::cout << "kills:       " << done.size() << " of " << kills << "\n"
              << "messages:    " << messages.size() << " sent, " << delivered << " delivered, " << sentAgain
              << " sent again (" << sentAgainAfterLastFrame
              << " after their last frame went out without its ACK read), " << attemptsCut << " attempts cut\n"
              << "files:       " << filesFound << " found for " << delivered << " delivered: " << lost << " lost, "
              << doubled << " doubled, " << notWhole << " not whole, " << inventory.unknown.size() << " unknown";
    std::cout << "\n"
              << "temporary:   " << inventory.leftovers.size() << " files left, " << inventory.waiting.size()
              << " still waiting in " << TResultSpool::kFolderName.toStdString() << "\n";
    for (qsizetype i = 0; i < faults.size() && i < kShownFaults; ++i) {
        std::cout << faults.at(i).toStdString() << "\n";
    }
    if (faults.size() > kShownFaults) {
        std::cout << "... and " << faults.size() - kShownFaults << " more\n";
    }

    EXPECT_EQ(done.size(), kills);
    EXPECT_EQ(delivered, messages.size());
    EXPECT_TRUE(arrived) << "the results folder did not come to hold every delivered message within "
                         << std::chrono::seconds(kFilesLimit).count() << " s";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(notWhole, 0);
    EXPECT_EQ(inventory.unknown, QStringList());
    EXPECT_EQ(inventory.leftovers, QStringList());
    EXPECT_EQ(inventory.waiting, QStringList());
}

}  // namespace
