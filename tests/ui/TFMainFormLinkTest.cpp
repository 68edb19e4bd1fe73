/*
 * Checks how the main form shows, loads, refuses and saves the link settings. Each test calls
 * Create, which writes a configuration file, builds the form from it and brings the connectivity
 * tab to the front; the shared TWindowContext then finds widgets by object name and collects
 * message boxes. Edits are made after ApplyViewMode(vmAdmin) and end with a click on
 * btnSaveChanges or btnCancelChanges. Outcomes are read from the widgets, the configuration file
 * or the published snapshot.
 */
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "UiTestSupport.h"
#include "control/TServerControl.h"

// The connectivity tab's link mode: the combo "Modo", only the chosen mode's
// fields shown, in both view modes, the values loaded and saved with the
// "link" object, and the switch starting the chosen mode.

namespace {

using namespace Qt::Literals::StringLiterals;
using uitest::TLisDatabase;
using uitest::TWindowContext;

// Labels and inputs are listed together because they must appear and vanish together. ExpectShown
// walks all these lists, so a new field is checked only once its name is in one of them.
const QStringList kServerFields = {u"lbIPs"_s,
                                   u"eIPs"_s,
                                   u"lbPort"_s,
                                   u"eTcpPort"_s,
                                   u"lbMaxConnections"_s,
                                   u"eMaxConnections"_s,
                                   u"lbAllowedHosts"_s,
                                   u"eAllowedHosts"_s};
const QStringList kClientFields = {u"lbClientHost"_s, u"eClientHost"_s, u"lbClientPort"_s, u"eClientPort"_s};
const QStringList kSerialFields = {u"lbSerialDevice"_s,
                                   u"eSerialDevice"_s,
                                   u"lbBaudRate"_s,
                                   u"cbBaudRate"_s,
                                   u"lbDataBits"_s,
                                   u"cbDataBits"_s,
                                   u"lbParity"_s,
                                   u"cbParity"_s,
                                   u"lbStopBits"_s,
                                   u"cbStopBits"_s,
                                   u"lbFlowControl"_s,
                                   u"cbFlowControl"_s};
// Kept apart because the TCP client and the serial port share them, while the server hides them.
const QStringList kReconnectFields = {u"lbReconnectSeconds"_s, u"eReconnectSeconds"_s};
// Shown in every mode.
const QStringList kCommonFields = {u"lbLinkMode"_s, u"cbLinkMode"_s, u"Label13"_s, u"cbEncoding"_s, u"btnActive"_s};

class TFMainFormLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The database is shared through Instance(), so an error from setting it up is reported
        // here instead of as an odd failure later in a test.
        ASSERT_TRUE(TLisDatabase::Instance().error.isEmpty()) << TLisDatabase::Instance().error.toStdString();
        ASSERT_TRUE(context.folder.isValid() && context.configHome.isValid());
    }

    // Writes the file before the form is made, since the form has to start from these values.
    // pChange runs after Reachable, so what a test sets wins over the defaults; left empty, it
    // changes nothing.
    TFMainForm& Create(const std::function<void(TConfigValues&)>& pChange = {})
    {
        context.WriteConfig([&](TConfigValues pValues) {
            pValues = TWindowContext::Reachable(pValues);
            if (pChange) {
                pChange(pValues);
            }
            return pValues;
        });
        TFMainForm& form = context.Create();
        form.show();
        // isVisible() is true only if all the parents are shown too, so on a tab in the background
        // every field would count as hidden.
        context.W<QTabWidget>("PageControl1")->setCurrentWidget(context.W("tsConectivity"));
        return form;
    }

    // Fails with the name of each widget shown or hidden against pShown.
    void ExpectShown(const QStringList& pShown)
    {
        for (const QStringList& group :
             {kServerFields, kClientFields, kSerialFields, kReconnectFields, kCommonFields}) {
            for (const QString& name : group) {
                // A name in neither pShown nor the common list must be hidden:
                // ExpectShown(kServerFields) also fails if cbParity can be seen.
                const bool shown = pShown.contains(name) || kCommonFields.contains(name);
                EXPECT_EQ(context.W(name.toLatin1().constData())->isVisible(), shown) << name.toStdString();
            }
        }
    }

    TWindowContext context;
};

TEST_F(TFMainFormLinkTest, TheComboShowsOnlyTheChosenModesFieldsInBothViewModes)
{
    TFMainForm& form = Create();
    auto* mode = context.W<QComboBox>("cbLinkMode");
    ASSERT_EQ(mode->count(), 3);
    EXPECT_EQ(mode->itemText(0), u"Servidor TCP"_s);
    EXPECT_EQ(mode->itemText(1), u"Cliente TCP"_s);
    EXPECT_EQ(mode->itemText(2), u"Porta serial"_s);
    EXPECT_EQ(context.W<QLabel>("lbLinkMode")->text(), u"Modo"_s);
    // A file without "link": the server.
    EXPECT_EQ(mode->currentIndex(), 0);
    ExpectShown(kServerFields);

    // The form starts on the server, so this order makes each row a real change of index; Qt sends
    // no change signal when the same index is set again. The last row shows that the way back
    // works too.
    const struct
    {
        const char* name;
        int index;
        QStringList shown;
    } rows[] = {
        {"client", 1, kClientFields + kReconnectFields},
        {"serial", 2, kSerialFields + kReconnectFields},
        {"server", 0, kServerFields},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Needed at the top of each round, because the one before ended in the user view, where
        // the combo is disabled.
        form.ApplyViewMode(TFMainForm::vmAdmin);
        mode->setCurrentIndex(row.index);
        ExpectShown(row.shown);
        // Only the administrator edits them; the user sees the same fields.
        for (const QString& name : row.shown + QStringList{u"cbLinkMode"_s}) {
            EXPECT_TRUE(context.W(name.toLatin1().constData())->isEnabled()) << name.toStdString();
        }
        // A picture of each mode's tab, for a person to look at.
        QString folder = qEnvironmentVariable("QUILLON_ARTIFACTS_DIR");
        if (folder.isEmpty()) {
            folder = QStringLiteral(QUILLON_UI_ARTIFACTS_DIR);
        }
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString file = folder + u"/TFMainForm-tsConectivity-"_s + QString::fromLatin1(row.name) + u".png"_s;
        EXPECT_TRUE(form.grab().save(file, "PNG")) << file.toStdString();
        // The chosen mode has not been saved, yet the change of view must keep it and show the
        // same fields.
        form.ApplyViewMode(TFMainForm::vmUser);
        ExpectShown(row.shown);
        for (const QString& name : row.shown + QStringList{u"cbLinkMode"_s}) {
            // The server's address and port fields and their labels are left out, so this test
            // makes no demand on their state in the user view.
            if (name != u"lbIPs"_s && name != u"eIPs"_s && name != u"lbPort"_s && name != u"eTcpPort"_s) {
                EXPECT_FALSE(context.W(name.toLatin1().constData())->isEnabled()) << name.toStdString();
            }
        }
    }
}

TEST_F(TFMainFormLinkTest, TheLinkFieldsLoadAndSave)
{
    // The values are picked to be told apart in the form, such as 19200 with 7 data bits and even
    // parity, so a field loaded from the wrong place would show.
    TFMainForm& form = Create([](TConfigValues& pValues) {
        pValues.link.inFile = true;
        pValues.link.mode = TLinkSettings::TMode::Serial;
        pValues.link.device = u"/dev/ttyUSB0"_s;
        pValues.link.baudRate = 19200;
        pValues.link.dataBits = 7;
        pValues.link.parity = TLinkSettings::TParity::Even;
        pValues.link.stopBits = 2;
        pValues.link.flowControl = TLinkSettings::TFlowControl::XonXoff;
        pValues.link.reconnectSeconds = 3;
    });
    EXPECT_EQ(context.W<QComboBox>("cbLinkMode")->currentText(), u"Porta serial"_s);
    ExpectShown(kSerialFields + kReconnectFields);
    EXPECT_EQ(context.W<QLineEdit>("eSerialDevice")->text(), u"/dev/ttyUSB0"_s);
    EXPECT_EQ(context.W<QComboBox>("cbBaudRate")->currentText(), u"19200"_s);
    EXPECT_EQ(context.W<QComboBox>("cbDataBits")->currentText(), u"7"_s);
    EXPECT_EQ(context.W<QComboBox>("cbParity")->currentText(), u"Par"_s);
    EXPECT_EQ(context.W<QComboBox>("cbStopBits")->currentText(), u"2"_s);
    EXPECT_EQ(context.W<QComboBox>("cbFlowControl")->currentText(), u"XON/XOFF"_s);
    EXPECT_EQ(context.W<QLineEdit>("eReconnectSeconds")->text(), u"3"_s);
    // The local addresses are the server's: asked for once it is chosen.
    EXPECT_EQ(context.W<QLineEdit>("eIPs")->text(), QString());
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.W<QComboBox>("cbLinkMode")->setCurrentIndex(0);
    EXPECT_TRUE(context.W<QLineEdit>("eIPs")->text().contains(u"127.0.0.1"_s));
    context.Click("btnCancelChanges");
    // Cancelling must bring back the serial mode (index 2) that was loaded, not keep the server
    // chosen a moment ago.
    EXPECT_EQ(context.W<QComboBox>("cbLinkMode")->currentIndex(), 2);
    ExpectShown(kSerialFields + kReconnectFields);

    // To the TCP client.
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.W<QComboBox>("cbLinkMode")->setCurrentIndex(1);
    // The spaces around the host must be gone from the saved value, which is compared without them
    // below.
    context.W<QLineEdit>("eClientHost")->setText(u" 10.0.0.5 "_s);
    context.W<QLineEdit>("eClientPort")->setText(u"5100"_s);
    context.W<QLineEdit>("eReconnectSeconds")->setText(u"60"_s);
    context.Click("btnSaveChanges");
    EXPECT_TRUE(context.boxes.empty());
    // Read back from the file, so the checks cover what was written and not just what the widgets
    // hold.
    const TLinkSettings saved = context.ConfigFromFile().link;
    EXPECT_EQ(saved.mode, TLinkSettings::TMode::TcpClient);
    EXPECT_EQ(saved.host, u"10.0.0.5"_s);
    EXPECT_EQ(saved.port, 5100);
    EXPECT_EQ(saved.reconnectSeconds, 60);
    // The serial values stay.
    EXPECT_EQ(saved.device, u"/dev/ttyUSB0"_s);
    EXPECT_EQ(saved.baudRate, 19200);
    EXPECT_EQ(saved.parity, TLinkSettings::TParity::Even);
}

TEST_F(TFMainFormLinkTest, LinkValuesTheLoaderWouldRefuseStopTheSave)
{
    TFMainForm& form = Create();
    // Taken after Create has written the file, so any byte that a refused save changes will show.
    const QByteArray before = context.ConfigFileBytes();
    const struct
    {
        const char* name;
        const char* edit;
        QString text;
    } rows[] = {
        {"port above 65535", "eClientPort", u"65536"_s},
        {"port not a number", "eClientPort", u"51x"_s},
        {"reconnect 0", "eReconnectSeconds", u"0"_s},
        {"reconnect 61", "eReconnectSeconds", u"61"_s},
        {"reconnect empty", "eReconnectSeconds", u""_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        form.ApplyViewMode(TFMainForm::vmAdmin);
        context.W<QComboBox>("cbLinkMode")->setCurrentIndex(1);
        // Both fields first get valid values and then one of them is spoiled, so the single
        // message box can only be due to the field under test.
        context.W<QLineEdit>("eClientPort")->setText(u"5100"_s);
        context.W<QLineEdit>("eReconnectSeconds")->setText(u"5"_s);
        context.W<QLineEdit>(row.edit)->setText(row.text);
        context.boxes.clear();
        context.Click("btnSaveChanges");
        EXPECT_EQ(context.boxes.size(), 1u);
        EXPECT_EQ(context.ConfigFileBytes(), before);
        // Create was called without a change, so the link in memory still equals a default
        // TLinkSettings; a refused save must not publish the edited mode either.
        EXPECT_EQ(context.global->config.Snapshot()->link, TLinkSettings());
        // Drops the refused text, so the next row starts from the stored values.
        context.Click("btnCancelChanges");
    }
    // The ends of both ranges save.
    for (const auto& [port, seconds] : {std::pair{u"1"_s, u"1"_s}, std::pair{u"65535"_s, u"60"_s}}) {
        form.ApplyViewMode(TFMainForm::vmAdmin);
        context.W<QComboBox>("cbLinkMode")->setCurrentIndex(1);
        context.W<QLineEdit>("eClientPort")->setText(port);
        context.W<QLineEdit>("eReconnectSeconds")->setText(seconds);
        context.boxes.clear();
        context.Click("btnSaveChanges");
        EXPECT_TRUE(context.boxes.empty());
        EXPECT_EQ(context.ConfigFromFile().link.port, port.toInt());
    }
}

TEST_F(TFMainFormLinkTest, AWindowWithoutLinkChangesWritesNoLinkObject)
{
    Create();
    TFMainForm& form = *context.form;
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.Click("btnSaveChanges");
    EXPECT_TRUE(context.boxes.empty());
    // The raw bytes are searched because loading the file would not do: a missing object and one
    // full of defaults could give the same settings.
    EXPECT_FALSE(context.ConfigFileBytes().contains("\"link\""));
}

TEST_F(TFMainFormLinkTest, TheSwitchStartsTheSerialModeAndShowsItsState)
{
    TFMainForm& form = Create([&](TConfigValues& pValues) {
        pValues.link.mode = TLinkSettings::TMode::Serial;
        // Nothing in this test creates a device at that path in the temporary folder, so the link
        // stays waiting and the status text checked below does not depend on the machine's
        // hardware.
        pValues.link.device = context.folder.filePath(u"ttyUSB7"_s);
    });
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.Click("btnActive");
    EXPECT_EQ(context.W<QPushButton>("btnActive")->text(), u"Desativar"_s);
    EXPECT_EQ(context.TabText("tsConectivity"), u"Conectividade: ATIVO"_s);
    EXPECT_TRUE(context.W<QLabel>("txtStatus")->isVisible());
    EXPECT_EQ(context.W<QLabel>("txtStatus")->text(), u"Aguardando o aparelho..."_s);
    // The same button switches off again, and its caption, the tab's title and the status label
    // must all return to the idle state.
    context.Click("btnActive");
    EXPECT_EQ(context.W<QPushButton>("btnActive")->text(), u"Ativar"_s);
    EXPECT_EQ(context.TabText("tsConectivity"), u"Conectividade"_s);
    EXPECT_FALSE(context.W<QLabel>("txtStatus")->isVisible());
}

}  // namespace
