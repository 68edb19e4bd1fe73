/*
 * Runs one database connection attempt at a time on a worker thread and reports its result on the
 * main thread. StartAttempt reads the settings from the view, marks myDB as suspended and starts
 * the thread; RunAttempt does the blocking work under dbLock and fills a TOutcome; the posted
 * FinishAttempt shows it and then runs what waited in afterAttempt. connectingDatabase spans that
 * whole path and is touched on the main thread only, so it needs no lock. After a failure the
 * retry timer starts the next attempt, while a one-second watch covers a suspension that arises
 * outside an attempt.
 */
#include "TDatabaseSupervisor.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "context/TGlobal.h"
#include "control/TActivityLog.h"
#include "control/TControlView.h"
#include "db/TMyDB.h"
#include "util/EQuillonError.h"
#include "util/TString.h"

const QString TDatabaseSupervisor::kAnalyzersQuery =
    QStringLiteral(" select   apa_cod, apa_dsc from   apa_aparelhos where   apa_pro_int = 5 order by   apa_dsc");
const QString TDatabaseSupervisor::kDatabaseProblem =
    QStringLiteral("Ops! Houve um problema ao tentar conectar no banco de dados.");

// What an attempt's thread hands to the main thread.
struct TDatabaseSupervisor::TOutcome
{
    bool connected = false;
    QString error;
    // Begins as a copy of the supervisor's list, which gives the query its field layout; only a
    // Connect attempt fills it.
    TDataSet analyzers;
    QString analyzersError;  // the list could not be read
};

TDatabaseSupervisor::TDatabaseSupervisor(TGlobal& pGlobal, TActivityLog& pActivityLog, TControlView& pView)
    : global(pGlobal)
    , activityLog(pActivityLog)
    , view(pView)
    , receiver(std::make_unique<TMainThreadPost>())
{
    // A provisional interval: ScheduleDatabaseReconnect sets the configured one before it starts
    // this timer.
    reconnectTimer.setInterval(30000);
    QObject::connect(&reconnectTimer, &QTimer::timeout, &reconnectTimer, [this] {
        // Nothing may cross the event loop; an error here can only come from the view.
        try {
            OnRetryTick();
        } catch (const std::exception& error) {
            activityLog.DoLog(QStringLiteral("[ERRO] -> tmrReconnectDBTimer(): ") + ErrorText(error));
        }
    });
    suspensionWatch.setInterval(1000);
    QObject::connect(&suspensionWatch, &QTimer::timeout, &suspensionWatch, [this] {
        try {
            OnSuspensionCheck();
        } catch (const std::exception& error) {
            activityLog.DoLog(QStringLiteral("[ERRO] -> tmrReconnectDBTimer(): ") + ErrorText(error));
        }
    });
    suspensionWatch.start();
    // With its fields defined here, the empty list can be searched by AnalyzerRow and copied into
    // an outcome before any query has run.
    analyzers.AddFieldDef(TFieldDef{QStringLiteral("apa_cod"), ftInteger, 0, false});
    analyzers.AddFieldDef(TFieldDef{QStringLiteral("apa_dsc"), ftString, 70, false});
    analyzers.CreateDataSet();
}

TDatabaseSupervisor::~TDatabaseSupervisor()
{
    // The attempt's thread reaches the view only through the receiver, and
    // myDB under dbLock: it ends on its own, within the connect time-out.
    if (attempt.joinable()) {
        // Destroying a std::thread that is still joinable terminates the program, so even an
        // attempt that has already finished must be joined.
        attempt.join();
    }
}

TControlView::TDatabaseFields TDatabaseSupervisor::FieldsOf(const TMyDBInfo& pMyDBInfo)
{
    TControlView::TDatabaseFields fields;
    fields.server = TString::GetValueFromSplit(pMyDBInfo.server, QStringLiteral("/"), 1);
    fields.port = TString::GetValueFromSplit(pMyDBInfo.server, QStringLiteral("/"), 2);
    fields.database = pMyDBInfo.database;
    fields.user = pMyDBInfo.user;
    fields.password = pMyDBInfo.password;
    return fields;
}

bool TDatabaseSupervisor::IsDatabaseAcessible()
{
    return StartAttempt(TPurpose::Connect);
}

bool TDatabaseSupervisor::StartAttempt(TPurpose pPurpose)
{
    // A tick delivered while an attempt runs (say, under a message box) ends here.
    if (connectingDatabase) {
        return false;
    }
    const TControlView::TDatabaseFields fields = view.DatabaseFields();
    TMyDBInfo info;
    // Host "db1" and port "3306" give "db1/3306". The two-argument arg() substitutes both in one
    // pass, so a "%2" typed in the host is not replaced by the port.
    info.server = QStringLiteral("%1/%2").arg(fields.server, fields.port);
    info.database = fields.database;
    info.user = fields.user;
    info.password = fields.password;

    // Set before the view is touched, so a call that comes back here from the view finds an
    // attempt running.
    connectingDatabase = true;
    try {
        view.SetConnectionTestEnabled(false);
        view.SetBusyCursor(true);
    } catch (...) {
        // No thread will reach FinishAttempt to clear the flag, so it is cleared here, and first:
        // should a view call below throw again, later attempts are still possible.
        connectingDatabase = false;
        view.SetBusyCursor(false);
        view.SetConnectionTestEnabled(true);
        throw;
    }
    // Assigning a new thread to one that is still joinable would terminate the program.
    if (attempt.joinable()) {
        attempt.join();  // the previous one, which has handed its outcome over
    }
    // From now on until a connection is made, an analyzer's query does not
    // wait for this one.
    global.myDB.SetSuspended(true);
    // The worker fills the outcome and only then posts it, so the two threads never use it at the
    // same time. Sharing ownership keeps it alive until the posted function is gone.
    auto outcome = std::make_shared<TOutcome>();
    outcome->analyzers = analyzers;
    TMainThreadPost* target = receiver.get();
    attempt = std::thread([this, pPurpose, info, outcome, target] {
        RunAttempt(pPurpose, info, *outcome);
        target->Post([this, pPurpose, outcome] { FinishAttempt(pPurpose, *outcome); });
    });
    return true;
}

// Catches standard exceptions and turns them into a failed outcome, since one leaving the thread
// would end the program.
void TDatabaseSupervisor::RunAttempt(TPurpose pPurpose, const TMyDBInfo& pInfo, TOutcome& pOutcome)
{
    try {
        std::lock_guard guard(global.dbLock);
        global.myDB.Disconnect();
        global.myDB.SetDBInfo(pInfo);
        pOutcome.connected = global.myDB.IsOK(false);
        if (!pOutcome.connected) {
            // Read while dbLock is still held, so the text belongs to this attempt and not to a
            // later use of myDB.
            pOutcome.error = global.myDB.LastError();
        } else if (pPurpose == TPurpose::Connect) {
            try {
                global.myDB.Select(kAnalyzersQuery, pOutcome.analyzers, true);
            } catch (const std::exception& error) {
                // A list that cannot be read does not undo the connection: connected stays true
                // and the error travels separately.
                pOutcome.analyzersError = ErrorText(error);
            }
        }
    } catch (const std::exception& error) {
        pOutcome.connected = false;
        pOutcome.error = ErrorText(error);
    }
    // Reached after success and failure alike, with dbLock already released. Only a connection
    // lifts the suspension set by StartAttempt.
    global.myDB.SetSuspended(!pOutcome.connected);
}

void TDatabaseSupervisor::FinishAttempt(TPurpose pPurpose, TOutcome& pOutcome)
{
    // The attempt counts as running until its outcome is shown, message box
    // included: a retry tick under the box returns at once.
    try {
        // Stored before anything is shown, because FinishConnect and FinishTest take their text
        // from lastError. A success leaves the previous reason in place.
        if (!pOutcome.connected) {
            lastError = pOutcome.error;
        }
        ShowOutcome(pOutcome.connected);
        if (pPurpose == TPurpose::Connect) {
            FinishConnect(pOutcome);
        } else {
            FinishTest(pOutcome.connected);
        }
    } catch (const std::exception& error) {
        const QString text = ErrorText(error);
        view.SetBusyCursor(false);
        view.SetConnectionTestEnabled(true);
        if (pPurpose == TPurpose::Test) {
            activityLog.DoLog(QStringLiteral("[ERRO] -> Test DB(): ") + text);
            view.ShowMessage(TControlView::TIcon::Error, text, kDatabaseProblem);
        } else {
            activityLog.DoLog(QStringLiteral("[ERRO] -> TryConnectDatabase(): ") + text);
        }
    }
    // Cleared before the waiting functions run; otherwise one that starts an attempt would be
    // refused.
    connectingDatabase = false;
    RunAfterAttempt();
}

void TDatabaseSupervisor::ShowOutcome(bool pConnected)
{
    const int interval = global.config.Snapshot()->dbReconnectInterval;
    if (pConnected) {
        reconnectTimer.stop();
        view.SetDatabaseCaption(QStringLiteral("Banco de dados: CONECTADO"));
        view.ShowDatabaseStatus(QStringLiteral("Conectado com sucesso!"), QStringLiteral("green"));
    } else {
        view.SetDatabaseCaption(QStringLiteral("Banco de dados: ERRO"));
        view.ShowDatabaseStatus(
            QStringLiteral("Nao foi possivel conectar no banco de dados. Tentando novamente a cada %1 segundos.")
                .arg(interval),
            QStringLiteral("red"));
        ScheduleDatabaseReconnect();
    }
    view.SetBusyCursor(false);
}

void TDatabaseSupervisor::ScheduleDatabaseReconnect()
{
    // Seconds of a hand-edited file may not fit a timer's milliseconds.
    const qint64 ms = qint64(global.config.Snapshot()->dbReconnectInterval) * 1000;
    // The product is computed in 64 bits and then capped: 30 seconds give 30000 ms, while 3000000
    // seconds give 3000000000 ms, which is cut to 2147483647, about 24.8 days.
    reconnectTimer.setInterval(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    reconnectTimer.start();
}

void TDatabaseSupervisor::TryConnectDatabase()
{
    StartAttempt(TPurpose::Connect);
}

void TDatabaseSupervisor::FinishConnect(TOutcome& pOutcome)
{
    view.SetConnectionTestEnabled(true);
    if (!pOutcome.connected) {
        activityLog.DoLog(QStringLiteral("[ERRO] Sem conexao com o banco de dados: %1").arg(lastError));
        activityLog.DoLog(
            QStringLiteral("[INFO] Nova tentativa em %1 segundos.").arg(global.config.Snapshot()->dbReconnectInterval));
        return;
    }
    LoadAnalyzersFromDB(pOutcome);
    view.SelectAnalyzer(AnalyzerRow(global.config.Snapshot()->analyzer.corvelId));
    activityLog.DoLog(QStringLiteral("[OK] Conectado ao banco de dados."));
}

void TDatabaseSupervisor::AfterAttempt(std::function<void()> pThen, int pMaxWaitMs)
{
    if (!connectingDatabase) {
        pThen();
        return;
    }
    // Entries are found by id because their positions shift when an earlier one is erased.
    const quint64 id = nextAfterId++;
    afterAttempt.emplace_back(id, std::move(pThen));
    if (pMaxWaitMs >= 0) {
        // With reconnectTimer as context, a deadline still pending is dropped when the supervisor
        // is destroyed.
        QTimer::singleShot(pMaxWaitMs, &reconnectTimer, [this, id] {
            const auto waiting = std::find_if(
                afterAttempt.begin(), afterAttempt.end(), [id](const auto& pEntry) { return pEntry.first == id; });
            // Not found means RunAfterAttempt has already taken the entry, so it must not run a
            // second time.
            if (waiting == afterAttempt.end()) {
                return;
            }
            // Moved out and erased before the call, since the function may itself add to
            // afterAttempt and invalidate the iterator.
            const std::function<void()> then = std::move(waiting->second);
            afterAttempt.erase(waiting);
            then();
        });
    }
}

void TDatabaseSupervisor::RunAfterAttempt()
{
    // What runs may start the next attempt, which then has its own list.
    std::vector<std::pair<quint64, std::function<void()>>> waiting;
    waiting.swap(afterAttempt);
    for (auto& entry : waiting) {
        // One function that fails must not keep those after it from running.
        try {
            entry.second();
        } catch (const std::exception& error) {
            activityLog.DoLog(QStringLiteral("[ERRO] -> TryConnectDatabase(): ") + ErrorText(error));
        }
    }
}

// With apa_cod values 3, 7 and 9, a search for 7 returns 1. The first match wins when a code is
// repeated.
int TDatabaseSupervisor::AnalyzerRow(int pApaCod)
{
    const int field = analyzers.FindField(QStringLiteral("apa_cod"));
    const int current = analyzers.RecNo();
    int found = -1;
    analyzers.First();
    for (int row = 0; !analyzers.Eof(); ++row, analyzers.Next()) {
        const QVariant value = analyzers.Value(field);
        // A null converts to 0, so without the null test it would match a search for code 0.
        if (!value.isNull() && value.toLongLong() == pApaCod) {
            found = row;
            break;
        }
    }
    if (current > 0) {
        analyzers.SetRecNo(current);
    }
    return found;
}

void TDatabaseSupervisor::OnSuspensionCheck()
{
    // After a failed attempt the retry timer is active and sets the pace; without that test this
    // watch would retry each second.
    if (global.myDB.Suspended() && !connectingDatabase && !reconnectTimer.isActive()) {
        TryConnectDatabase();
    }
}

void TDatabaseSupervisor::OnRetryTick()
{
    TryConnectDatabase();
}

void TDatabaseSupervisor::LoadAnalyzersFromDB(TOutcome& pOutcome)
{
    try {
        if (!pOutcome.analyzersError.isEmpty()) {
            // Thrown so that a failed query and a failing view share the report below. The list is
            // not yet replaced, so the earlier rows stay.
            throw EQuillonError(pOutcome.analyzersError);
        }
        analyzers = std::move(pOutcome.analyzers);
        view.ShowAnalyzers(analyzers);
    } catch (const std::exception& error) {
        activityLog.NotifyError(QStringLiteral("LoadAnalyzersFromDB()"), ErrorText(error), kDatabaseProblem);
    }
}

void TDatabaseSupervisor::TestConnection()
{
    StartAttempt(TPurpose::Test);
}

void TDatabaseSupervisor::FinishTest(bool pConnected)
{
    // The button is enabled before the box opens, but connectingDatabase stays true until the box
    // closes, so a test requested meanwhile is ignored.
    view.SetConnectionTestEnabled(true);
    if (pConnected) {
        view.ShowMessage(TControlView::TIcon::Information,
                         QStringLiteral("Conectado com sucesso!"),
                         QStringLiteral("Acesso ao banco de dados."));
    } else {
        view.ShowMessage(TControlView::TIcon::Error, lastError, kDatabaseProblem);
    }
}

bool TDatabaseSupervisor::DatabaseConnected()
{
    // A connection thread holding the lock is using the connection (or is
    // reconnecting, up to the connect time-out): the window does not wait.
    std::unique_lock guard(global.dbLock, std::try_to_lock);
    // The order matters: Connected() is evaluated only when this call owns the lock.
    return !guard.owns_lock() || global.myDB.Connected();
}
