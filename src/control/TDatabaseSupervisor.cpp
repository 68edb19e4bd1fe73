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

namespace {

// Restores the normal cursor however the attempt ends.
class TBusyCursor final
{
public:
    explicit TBusyCursor(TControlView& pView)
        : view(pView)
    {
        view.SetBusyCursor(true);
    }
    ~TBusyCursor()
    {
        try {
            view.SetBusyCursor(false);
        } catch (...) {
        }
    }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;

private:
    TControlView& view;
};

// Clears the re-entry flag however the attempt ends.
class TConnectingFlag final
{
public:
    explicit TConnectingFlag(bool& pFlag)
        : flag(pFlag)
    {}
    ~TConnectingFlag() { flag = false; }
    TConnectingFlag(const TConnectingFlag&) = delete;
    TConnectingFlag& operator=(const TConnectingFlag&) = delete;

private:
    bool& flag;
};

}  // namespace

TDatabaseSupervisor::TDatabaseSupervisor(TGlobal& pGlobal, TActivityLog& pActivityLog, TControlView& pView)
    : global(pGlobal)
    , activityLog(pActivityLog)
    , view(pView)
{
    reconnectTimer.setInterval(30000);
    QObject::connect(&reconnectTimer, &QTimer::timeout, &reconnectTimer, [this] {
        // Nothing may cross the event loop; an error here can only come from the view.
        try {
            OnRetryTick();
        } catch (const std::exception& error) {
            activityLog.DoLog(QStringLiteral("[ERRO] -> tmrReconnectDBTimer(): ") + ErrorText(error));
        }
    });
    analyzers.AddFieldDef(TFieldDef{QStringLiteral("apa_cod"), ftInteger, 0, false});
    analyzers.AddFieldDef(TFieldDef{QStringLiteral("apa_dsc"), ftString, 70, false});
    analyzers.CreateDataSet();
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
    const TControlView::TDatabaseFields fields = view.DatabaseFields();
    TMyDBInfo info;
    info.server = QStringLiteral("%1/%2").arg(fields.server, fields.port);
    info.database = fields.database;
    info.user = fields.user;
    info.password = fields.password;

    const TBusyCursor busy(view);
    bool result = false;
    {
        std::lock_guard guard(global.dbLock);
        global.myDB.Disconnect();
        global.myDB.SetDBInfo(info);
        result = global.myDB.IsOK(false);
        if (!result) {
            lastError = global.myDB.LastError();
        }
    }
    const int interval = global.config.Snapshot()->dbReconnectInterval;
    if (result) {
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
    return result;
}

void TDatabaseSupervisor::ScheduleDatabaseReconnect()
{
    // Seconds of a hand-edited file may not fit a timer's milliseconds.
    const qint64 ms = qint64(global.config.Snapshot()->dbReconnectInterval) * 1000;
    reconnectTimer.setInterval(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    reconnectTimer.start();
}

void TDatabaseSupervisor::TryConnectDatabase()
{
    // A tick delivered while an attempt runs (say, under its message box) returns here.
    if (connectingDatabase) {
        return;
    }
    connectingDatabase = true;
    const TConnectingFlag flag(connectingDatabase);
    if (!IsDatabaseAcessible()) {
        activityLog.DoLog(QStringLiteral("[ERRO] Sem conexao com o banco de dados: %1").arg(lastError));
        activityLog.DoLog(
            QStringLiteral("[INFO] Nova tentativa em %1 segundos.").arg(global.config.Snapshot()->dbReconnectInterval));
        return;
    }
    LoadAnalyzersFromDB();
    view.SelectAnalyzer(AnalyzerRow(global.config.Snapshot()->analyzer.corvelId));
    activityLog.DoLog(QStringLiteral("[OK] Conectado ao banco de dados."));
}

int TDatabaseSupervisor::AnalyzerRow(int pApaCod)
{
    const int field = analyzers.FindField(QStringLiteral("apa_cod"));
    const int current = analyzers.RecNo();
    int found = -1;
    analyzers.First();
    for (int row = 0; !analyzers.Eof(); ++row, analyzers.Next()) {
        const QVariant value = analyzers.Value(field);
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

void TDatabaseSupervisor::OnRetryTick()
{
    TryConnectDatabase();
}

void TDatabaseSupervisor::LoadAnalyzersFromDB()
{
    try {
        {
            std::lock_guard guard(global.dbLock);
            global.myDB.Select(kAnalyzersQuery, analyzers, true);
        }
        view.ShowAnalyzers(analyzers);
    } catch (const std::exception& error) {
        activityLog.NotifyError(QStringLiteral("LoadAnalyzersFromDB()"), ErrorText(error), kDatabaseProblem);
    }
}

void TDatabaseSupervisor::TestConnection()
{
    view.SetConnectionTestEnabled(false);
    try {
        const bool connected = IsDatabaseAcessible();
        view.SetConnectionTestEnabled(true);
        if (connected) {
            view.ShowMessage(TControlView::TIcon::Information,
                             QStringLiteral("Conectado com sucesso!"),
                             QStringLiteral("Acesso ao banco de dados."));
        } else {
            view.ShowMessage(TControlView::TIcon::Error, lastError, kDatabaseProblem);
        }
    } catch (const std::exception& error) {
        const QString text = ErrorText(error);
        view.SetConnectionTestEnabled(true);
        view.SetBusyCursor(false);
        activityLog.DoLog(QStringLiteral("[ERRO] -> Test DB(): ") + text);
        view.ShowMessage(TControlView::TIcon::Error, text, kDatabaseProblem);
    }
}

bool TDatabaseSupervisor::DatabaseConnected()
{
    // A connection thread holding the lock is using the connection (or is
    // reconnecting, up to the connect time-out): the window does not wait.
    std::unique_lock guard(global.dbLock, std::try_to_lock);
    return !guard.owns_lock() || global.myDB.Connected();
}
