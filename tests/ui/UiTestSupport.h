#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "TLisTestDatabase.h"
#include "context/TGlobal.h"
#include "control/TDatabaseSupervisor.h"
#include "db/TMyDB.h"
#include "ui/TFMainForm.h"
#include "ui/TLogView.h"
#include "ui/TMessageBox.h"

namespace uitest {

// How long any wait of these tests may last before it fails the test: a
// safety net against a hang, never a measurement.
inline constexpr int kDeadlineMs = 60000;

// The LIS test database, built once in a temporary folder for all tests of a
// test program.
struct TLisDatabase
{
    QTemporaryDir folder;
    QString path;
    QString error;

    TLisDatabase()
    {
        if (!folder.isValid()) {
            error = QStringLiteral("no temporary folder");
            return;
        }
        path = folder.filePath(QStringLiteral("lis.fdb"));
        TMyDB db(TLisTestDatabase::EmbeddedInfo(path), QStringLiteral("myDB.txt"), folder.path());
        TLisTestDatabase::Build(db, error);
        db.Disconnect();
    }

    static TLisDatabase& Instance()
    {
        static TLisDatabase database;
        return database;
    }
};

// The window as the program builds it: a shared context beside an executable
// in a temporary folder (its configuration written there first), the
// autostart folder in a temporary XDG_CONFIG_HOME, and every message box
// recorded instead of shown.
class TWindowContext
{
public:
    QTemporaryDir folder;
    QTemporaryDir configHome;
    std::unique_ptr<TGlobal> global;
    std::unique_ptr<TFMainForm> form;
    std::vector<TMessageBox::TRequest> boxes;

    TWindowContext()
    {
        qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
        global = std::make_unique<TGlobal>(folder.filePath(QStringLiteral("quillon")));
        TMessageBox::SetHandler([this](const TMessageBox::TRequest& pRequest) { boxes.push_back(pRequest); });
    }
    ~TWindowContext()
    {
        form.reset();
        TMessageBox::SetHandler({});
        TFMainForm::SetTrayCheck({});
    }
    TWindowContext(const TWindowContext&) = delete;
    TWindowContext& operator=(const TWindowContext&) = delete;

    // Settings that reach the LIS test database, a complete analyzer and a
    // retry interval of 5 seconds.
    static TConfigValues Reachable(TConfigValues pValues)
    {
        pValues.myDBInfo = TLisTestDatabase::EmbeddedInfo(TLisDatabase::Instance().path);
        pValues.analyzer.name = QStringLiteral("XL 200");
        pValues.analyzer.corvelId = 2;
        pValues.analyzer.directoryToResults = QStringLiteral("/tmp/resultados");
        pValues.dbReconnectInterval = 5;
        return pValues;
    }
    // The same with a database file that does not exist.
    TConfigValues Unreachable(TConfigValues pValues) const
    {
        pValues = Reachable(pValues);
        pValues.myDBInfo.database = folder.filePath(QStringLiteral("missing.fdb"));
        return pValues;
    }

    // Writes the configuration file the window is made with.
    void WriteConfig(const std::function<TConfigValues(TConfigValues)>& pChange)
    {
        global->config.Publish(pChange(*global->config.Snapshot()));
        global->config.Save();
    }

    // The window, once its first database attempt has ended and what waited
    // for it (the server's activation) has run.
    TFMainForm& Create()
    {
        form = std::make_unique<TFMainForm>(*global);
        WaitForDatabaseAttempt();
        return *form;
    }
    // Until no database attempt runs (a minute at most), then one more turn of
    // the event loop for what runs after it.
    void WaitForDatabaseAttempt() const
    {
        const bool ended = QTest::qWaitFor([this] { return !form->DatabaseSupervisor().ConnectingDatabase(); }, 60000);
        EXPECT_TRUE(ended) << "the database attempt did not end";
        QCoreApplication::processEvents();
    }

    template <typename T = QWidget>
    T* W(const char* pName) const
    {
        T* widget = form->findChild<T*>(QString::fromLatin1(pName));
        EXPECT_NE(widget, nullptr) << pName;
        return widget;
    }

    // Clicks pButton, then waits for a database attempt the click started.
    void Click(const char* pButton) const
    {
        W<QAbstractButton>(pButton)->click();
        WaitForDatabaseAttempt();
    }

    QString TabText(const char* pPage) const
    {
        auto* tabs = W<QTabWidget>("PageControl1");
        return tabs->tabText(tabs->indexOf(W(pPage)));
    }
    QString CurrentTab() const { return W<QTabWidget>("PageControl1")->currentWidget()->objectName(); }

    // The lines of mmoLogs, oldest first, once the lines that came are in it.
    QStringList LogView() const
    {
        form->LogView().Flush();
        QStringList lines;
        const QTextDocument* document = W<QPlainTextEdit>("mmoLogs")->document();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            lines.append(block.text());
        }
        if (form->LogLineCount() == 0) {
            lines.clear();
        }
        return lines;
    }

    QByteArray ConfigFileBytes() const
    {
        QFile file(global->configFileName);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The configuration as a new start would read it from the file.
    TConfigValues ConfigFromFile() const { return *TConfigJson(global->configFileName).Snapshot(); }
};

}  // namespace uitest
