#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "context/TGlobal.h"
#include "control/TDatabaseSupervisor.h"
#include "ui/TFMainForm.h"
#include "ui/TMessageBox.h"

// The window with a real system tray: run by run-with-tray.sh under Xvfb with
// a window manager that docks tray icons.

namespace {

using namespace Qt::Literals::StringLiterals;

constexpr int kDeadlineMs = 60000;

TEST(TFMainFormTrayTest, HideToTheTrayAndShowAgain)
{
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kDeadlineMs))
        << "no system tray: run this test through run-with-tray.sh";
    QTemporaryDir folder;
    QTemporaryDir configHome;
    ASSERT_TRUE(folder.isValid() && configHome.isValid());
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    std::vector<TMessageBox::TRequest> boxes;
    TMessageBox::SetHandler([&boxes](const TMessageBox::TRequest& pRequest) { boxes.push_back(pRequest); });
    TGlobal global(folder.filePath(u"quillon"_s));
    {
        // A database that does not exist: the window shows the database tab.
        TConfigValues values = *global.config.Snapshot();
        values.myDBInfo = TMyDBInfo{u"/3050"_s, folder.filePath(u"missing.fdb"_s), u"SYSDBA"_s, QString()};
        values.dbReconnectInterval = 5;
        global.config.Publish(values);
    }
    TFMainForm form(global);
    ASSERT_TRUE(QTest::qWaitFor([&form] { return !form.DatabaseSupervisor().ConnectingDatabase(); }, kDeadlineMs));
    form.ShowAfterCreate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));

    auto* tray = form.findChild<QSystemTrayIcon*>(u"TrayIcon1"_s);
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    EXPECT_EQ(tray->toolTip(), u"Quillon"_s);
    // Docked: the tray gave the icon a place on the screen.
    EXPECT_TRUE(QTest::qWaitFor([tray] { return !tray->geometry().isEmpty(); }, kDeadlineMs));
    QMenu* menu = tray->contextMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), u"pmTray"_s);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().at(0)->text(), u"Mostrar"_s);
    EXPECT_EQ(menu->actions().at(1)->text(), u"Fechar"_s);

    auto* tabs = form.findChild<QTabWidget*>(u"PageControl1"_s);
    ASSERT_NE(tabs, nullptr);
    QWidget* options = form.findChild<QWidget*>(u"tsOptions"_s);

    // "Ocultar" hides the window (not minimised); "Mostrar" brings it back and runs FormShow.
    form.findChild<QAbstractButton*>(u"btnHide"_s)->click();
    EXPECT_TRUE(QTest::qWaitFor([&form] { return form.isHidden(); }, kDeadlineMs));
    EXPECT_FALSE(form.isMinimized());
    tabs->setCurrentWidget(options);
    menu->actions().at(0)->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));
    EXPECT_EQ(tabs->currentWidget()->objectName(), u"tsDatabase"_s);

    // A double click on the icon does the same.
    form.findChild<QAbstractButton*>(u"btnHide"_s)->click();
    EXPECT_TRUE(QTest::qWaitFor([&form] { return form.isHidden(); }, kDeadlineMs));
    tabs->setCurrentWidget(options);
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, kDeadlineMs));
    EXPECT_EQ(tabs->currentWidget()->objectName(), u"tsDatabase"_s);

    // "Fechar" closes the window.
    menu->actions().at(1)->trigger();
    EXPECT_TRUE(form.isHidden());
    TMessageBox::SetHandler({});
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
