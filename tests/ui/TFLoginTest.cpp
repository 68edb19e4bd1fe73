/*
 * Drives the administrator password dialogs with synthetic key and mouse events and checks what
 * they show, return and store. Each test builds a TGlobal in a temporary folder, then either opens
 * a TFLogin directly with open() or calls RequestAdminAccess, which shows the dialog itself, so
 * the typing is handed beforehand to a TModalDriver callback. RequestAdminAccess leads to
 * TFDefinePassword while the stored hash is empty and to TFLogin once there is one. Message box
 * requests land in the fixture's boxes, which the tests count and clear. Type records each text it
 * enters, and TearDown searches the log and configuration files for them.
 */
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "TModalDriver.h"
#include "auth/TBCrypt.h"
#include "context/TGlobal.h"
#include "ui/TAdminAccess.h"
#include "ui/TFDefinePassword.h"
#include "ui/TFLogin.h"
#include "ui/TMessageBox.h"

namespace {

using uitest::TModalDriver;

// The accented letters matter: they take two bytes each in UTF-8 and one in Latin-1, so the two
// encodings of this text differ and TearDown has to look for both.
const QString kRightPassword = QStringLiteral("Quill-ção-2024");
const QString kErrorTitle = QStringLiteral("Ops! Houve um problema.");

// Looks the widget up by object name at any depth below pParent. A miss is recorded as a non-fatal
// failure and null is returned, so callers must test the pointer before they use it.
template <typename T>
T* Child(QWidget& pParent, const char* pName)
{
    T* child = pParent.findChild<T*>(QLatin1String(pName));
    EXPECT_NE(child, nullptr) << pName;
    return child;
}

// A file that cannot be opened gives the same empty array as an empty file. A before-and-after
// comparison therefore proves more when the first reading is known to hold bytes.
QByteArray ReadBytes(const QString& pFileName)
{
    QFile file(pFileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where window pictures go: QUILLON_ARTIFACTS_DIR, or the build folder.
void SaveScreenshot(QWidget& pWidget, const QString& pName)
{
    QString folder = qEnvironmentVariable("QUILLON_ARTIFACTS_DIR");
    if (folder.isEmpty()) {
        folder = QStringLiteral(QUILLON_BUILD_DIR "/artifacts/screenshots");
    }
    // A fatal assertion leaves only this helper, so the calling test goes on without a picture.
    // mkpath also succeeds when the folder is already there.
    ASSERT_TRUE(QDir().mkpath(folder)) << folder.toStdString();
    const QString path = folder + u'/' + pName + QStringLiteral(".png");
    EXPECT_TRUE(pWidget.grab().save(path)) << path.toStdString();
}

// Googletest makes a new fixture object for each test, so the folder, the recorded boxes and the
// typed texts never carry over from one test to the next.
class TFLoginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The handler is static state that holds this fixture's address, so it must be taken out
        // again before the fixture is destroyed.
        TMessageBox::SetHandler([this](const TMessageBox::TRequest& pRequest) { boxes.push_back(pRequest); });
    }

    void TearDown() override
    {
        // Done first and without conditions, because TearDown runs even after a fatal failure in
        // SetUp or in the test body.
        TMessageBox::SetHandler({});
        // The pointer is still null when SetUp failed fatally, since the test body that calls
        // MakeGlobal is then skipped.
        if (global) {
            // Nothing typed in a password field may reach a file in clear.
            for (const QString& typed : typedPasswords) {
                // Short texts could turn up by chance, and an empty one is contained in any byte
                // array. With the limit at 6, "abc" (3) is skipped while "errada" (6) is searched
                // for.
                if (typed.size() < 6) {
                    continue;  // too short to tell from other text
                }
                const QByteArray utf8 = typed.toUtf8();
                const QByteArray latin1 = typed.toLatin1();
                for (const QString& file : {global->logFileName, global->configFileName}) {
                    const QByteArray bytes = ReadBytes(file);
                    EXPECT_FALSE(bytes.contains(utf8) || bytes.contains(latin1))
                        << typed.toStdString() << " found in " << file.toStdString();
                }
            }
        }
    }

    // Must run before a test touches global. With an empty pInitialPassword the stored hash stays
    // empty, which the definition tests rely on; otherwise a bcrypt hash of it is stored.
    void MakeGlobal(const QString& pInitialPassword)
    {
        global = std::make_unique<TGlobal>(folder.filePath(QStringLiteral("quillon")), pInitialPassword);
    }

    // Copies the current snapshot, changes one field and publishes the whole set, so the other
    // values stay. The text goes in as given, with no hashing, which lets a test plant values that
    // are not hashes.
    void SetStoredHash(const QString& pHash)
    {
        TConfigValues values = *global->config.Snapshot();
        values.adminPassword = pHash;
        global->config.Publish(std::move(values));
    }

    // Sends the events straight to pEdit, so the field needs no focus and has handled each
    // character by the time the call returns. As with real typing, the text goes in at the cursor
    // and replaces a selection; an empty pText sends nothing.
    void Type(QLineEdit* pEdit, const QString& pText)
    {
        typedPasswords.push_back(pText);
        // Key events carrying the text: QTest::keyClicks knows only ASCII.
        for (const QChar c : pText) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(pEdit, &press);
            QApplication::sendEvent(pEdit, &release);
        }
    }

    // Declared before global because members are destroyed in reverse order: TGlobal goes first,
    // then the folder its files live in is removed.
    QTemporaryDir folder;
    std::unique_ptr<TGlobal> global;
    std::vector<TMessageBox::TRequest> boxes;
    std::vector<QString> typedPasswords;
};

TEST_F(TFLoginTest, WindowLayoutFocusMaskAndTabChain)
{
    MakeGlobal(kRightPassword);
    QWidget mainWindow;
    // A known position and size give the centring check below something to measure against: the
    // client area's centre is at about (649, 449).
    mainWindow.setGeometry(200, 150, 900, 600);
    mainWindow.show();
    TFLogin login(global->config, &mainWindow);
    // open() returns at once, unlike exec(), so the test itself can inspect and operate the
    // dialog.
    login.open();
    // Keyboard focus follows the active window, and the focus and Tab checks further down depend
    // on it.
    QApplication::setActiveWindow(&login);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));

    EXPECT_EQ(login.windowTitle(), QStringLiteral("Quillon"));
    EXPECT_EQ(login.size(), QSize(338, 135));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(login.minimumSize(), login.maximumSize());
    // Horizontal and vertical distance are added and may come to 4 pixels, which leaves room for
    // rounding and window frames: 2 across and 1 down gives 3 and passes.
    EXPECT_LE((login.frameGeometry().center() - mainWindow.frameGeometry().center()).manhattanLength(), 4)
        << login.frameGeometry().x() << "," << login.frameGeometry().y() << " " << mainWindow.frameGeometry().x() << ","
        << mainWindow.frameGeometry().y() << " " << login.geometry().x() << "," << login.geometry().y();

    struct TText
    {
        const char* name;
        QString text;
    };
    const TText texts[] = {
        {"Label1", QStringLiteral("Quillon")},
        {"Label4", QStringLiteral("Informe os dados para acesso")},
        {"Label2", QStringLiteral("Usuário")},
        {"Label3", QStringLiteral("Senha")},
    };
    for (const TText& row : texts) {
        if (auto* label = Child<QLabel>(login, row.name)) {
            EXPECT_EQ(label->text(), row.text) << row.name;
        }
    }
    auto* title = Child<QLabel>(login, "Label1");
    auto* info = Child<QLabel>(login, "Label4");
    auto* user = Child<QLineEdit>(login, "eUser");
    auto* password = Child<QLineEdit>(login, "ePassword");
    auto* confirm = Child<QPushButton>(login, "btnConfirm");
    auto* cancel = Child<QPushButton>(login, "btnCancel");
    // Child only records a missing widget, so the test has to stop here before any of these
    // pointers is followed.
    ASSERT_TRUE(title && info && user && password && confirm && cancel);
    EXPECT_TRUE(title->font().bold());
    EXPECT_GT(title->font().pointSizeF(), info->font().pointSizeF());
    EXPECT_EQ(confirm->text(), QStringLiteral("Confirmar"));
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancelar"));
    EXPECT_TRUE(confirm->isDefault());

    EXPECT_EQ(user->text(), QStringLiteral("Administrador"));
    EXPECT_TRUE(user->isReadOnly());
    // The fixed user name must also look different from a field that can be edited, hence the
    // comparison of background colours.
    EXPECT_NE(user->palette().color(QPalette::Base), password->palette().color(QPalette::Base));

    EXPECT_EQ(QApplication::focusWidget(), password);
    Type(password, QStringLiteral("abc"));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // In Qt the mask character depends on the style, so this pins the asterisk as well as the
    // count, one for each of the three letters.
    EXPECT_EQ(password->displayText(), QStringLiteral("***"));

    // Tab walks the controls that take input; the fixed user name is skipped.
    QStringList visited;
    // Three steps go round the chain and the fourth lands on btnConfirm again, which shows that it
    // closes without passing eUser. Each key goes to the widget that has the focus at that moment,
    // since the previous Tab moved it.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << (QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->objectName() : QString());
    }
    EXPECT_EQ(visited,
              (QStringList{QStringLiteral("btnConfirm"),
                           QStringLiteral("btnCancel"),
                           QStringLiteral("ePassword"),
                           QStringLiteral("btnConfirm")}));
    password->clear();
    SaveScreenshot(login, QStringLiteral("TFLogin"));
    EXPECT_TRUE(boxes.empty());
}

// The configuration made with an initial password holds a cost-10 hash, which
// the check reports as due for a rehash: the login ignores that and writes
// nothing.
TEST_F(TFLoginTest, RightPasswordAcceptedByEnterAndClickWithoutTouchingConfiguration)
{
    MakeGlobal(kRightPassword);
    const QString stored = global->config.Snapshot()->adminPassword;
    ASSERT_TRUE(stored.startsWith(QStringLiteral("$2a$10$"))) << stored.toStdString();
    const QByteArray fileBefore = ReadBytes(global->configFileName);
    // Without this check two failed readings, both empty, would compare equal at the end and prove
    // nothing.
    ASSERT_FALSE(fileBefore.isEmpty());

    // Qt tells the main Return key from the keypad's Enter, so both are tried besides the button.
    const std::function<void(TFLogin&)> confirms[] = {
        [](TFLogin& pLogin) {
            QTest::keyClick(pLogin.findChild<QLineEdit*>(QStringLiteral("ePassword")), Qt::Key_Return);
        },
        [](TFLogin& pLogin) {
            QTest::keyClick(pLogin.findChild<QLineEdit*>(QStringLiteral("ePassword")), Qt::Key_Enter);
        },
        [](TFLogin& pLogin) {
            QTest::mouseClick(pLogin.findChild<QPushButton*>(QStringLiteral("btnConfirm")), Qt::LeftButton);
        },
    };
    int row = 0;
    for (const auto& confirm : confirms) {
        SCOPED_TRACE(row++);
        // Accepting closes the dialog, so each way of confirming gets a new one and its result
        // cannot stem from the row before.
        TFLogin login(global->config);
        login.open();
        Type(Child<QLineEdit>(login, "ePassword"), kRightPassword);
        confirm(login);
        EXPECT_EQ(login.result(), QDialog::Accepted);
        EXPECT_FALSE(login.isVisible());
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(global->config.Snapshot()->adminPassword, stored);
    EXPECT_EQ(ReadBytes(global->configFileName), fileBefore);
}

TEST_F(TFLoginTest, WrongPasswordIsReportedSelectedAndCanBeRetyped)
{
    MakeGlobal(kRightPassword);
    TFLogin login(global->config);
    login.open();
    auto* password = Child<QLineEdit>(login, "ePassword");
    ASSERT_NE(password, nullptr);

    // The first text differs from the right one only in the case of its first letter, the second
    // is empty and the third is a single space. All three must get the same message, so an empty
    // entry has no special treatment here.
    for (const QString& wrong : {QStringLiteral("quill-ção-2024"), QString(), QStringLiteral(" ")}) {
        SCOPED_TRACE(wrong.toStdString());
        boxes.clear();
        password->clear();
        Type(password, wrong);
        QTest::keyClick(password, Qt::Key_Return);
        // Fatal, because the lines below read boxes[0].
        ASSERT_EQ(boxes.size(), 1U);
        EXPECT_EQ(boxes[0].text, QStringLiteral("Senha inválida."));
        EXPECT_EQ(boxes[0].title, kErrorTitle);
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes[0].parent, &login);
        EXPECT_EQ(password->selectedText(), wrong);
        EXPECT_TRUE(login.isVisible());
        EXPECT_NE(login.result(), QDialog::Accepted);
    }

    // Typing replaces the selected wrong password.
    boxes.clear();
    // The loop ended with a space in the field. Were it not selected, the text would now be that
    // space followed by the password and the next check would fail.
    Type(password, kRightPassword);
    EXPECT_EQ(password->text(), kRightPassword);
    QTest::keyClick(password, Qt::Key_Return);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(login.result(), QDialog::Accepted);
}

// A stored value that is no usable hash string admits nobody, the right
// password included, and says why.
TEST_F(TFLoginTest, UnusableStoredHashShowsTheCheckError)
{
    MakeGlobal(kRightPassword);
    const QString good = global->config.Snapshot()->adminPassword;
    QString cost03 = good;
    // In "$2a$10$..." the characters at index 4 and 5 are the cost, so this yields "$2a$03$...",
    // one below the lowest cost allowed. The 32 further down is one above the highest. The rest of
    // the hash stays intact, so the cost alone is at fault.
    cost03.replace(4, 2, QStringLiteral("03"));
    QString cost32 = good;
    cost32.replace(4, 2, QStringLiteral("32"));
    struct TRow
    {
        const char* name;
        QString stored;
        QString error;
    };
    // "truncated" keeps the 7 characters of "$2a$10$" and 19 of the 22 that make up a bcrypt salt.
    // "blank" is one space rather than nothing, since an empty value stands for no password
    // defined.
    const TRow rows[] = {
        {"plain text", QStringLiteral("admin"), QStringLiteral("Invalid base64 hash string")},
        {"blank", QStringLiteral(" "), QStringLiteral("Invalid base64 hash string")},
        {"truncated", good.left(26), QStringLiteral("Invalid base64 hash string")},
        {"cost 03", cost03, QStringLiteral("BCrypt cost factor must be between 4..31 (3)")},
        {"cost 32", cost32, QStringLiteral("BCrypt cost factor must be between 4..31 (32)")},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetStoredHash(row.stored);
        boxes.clear();
        TFLogin login(global->config);
        login.open();
        auto* password = Child<QLineEdit>(login, "ePassword");
        ASSERT_NE(password, nullptr);
        Type(password, kRightPassword);
        QTest::keyClick(password, Qt::Key_Return);
        // The right password was typed, so this box can only come from the stored value.
        ASSERT_EQ(boxes.size(), 1U);
        EXPECT_EQ(boxes[0].text, row.error);
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(login.isVisible());
        EXPECT_NE(login.result(), QDialog::Accepted);
        // The refused login is still open, so it is closed here before the next row plants another
        // value.
        login.reject();
    }
}

// Every way out but the right password leaves the user view, and the window
// is gone afterwards.
TEST_F(TFLoginTest, EscapeCancelAndCloseBoxDenyAccess)
{
    MakeGlobal(kRightPassword);
    QWidget mainWindow;
    mainWindow.show();
    struct TRow
    {
        const char* name;
        std::function<void(QDialog&)> leave;
    };
    // Two of the rows type the right password before leaving. The refusal must then come from the
    // way out, not from an empty or wrong field.
    const TRow rows[] = {
        {"Escape in the password",
         [this](QDialog& pDialog) {
             auto* password = pDialog.findChild<QLineEdit*>(QStringLiteral("ePassword"));
             Type(password, kRightPassword);
             QTest::keyClick(password, Qt::Key_Escape);
         }},
        {"Escape on a button",
         [](QDialog& pDialog) {
             QTest::keyClick(pDialog.findChild<QPushButton*>(QStringLiteral("btnConfirm")), Qt::Key_Escape);
         }},
        {"Cancelar",
         [this](QDialog& pDialog) {
             Type(pDialog.findChild<QLineEdit*>(QStringLiteral("ePassword")), kRightPassword);
             QTest::mouseClick(pDialog.findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
         }},
        {"close box", [](QDialog& pDialog) { pDialog.close(); }},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts as the opposite of what is expected, so the check below passes only if the call
        // really returned false.
        bool granted = true;
        {
            // The driver must exist before RequestAdminAccess is called, because that call does
            // not return until the dialog is finished and only the callback can finish it. The
            // inner block ends the driver's life right after the call.
            TModalDriver driver([&row](QDialog& pDialog) {
                EXPECT_NE(qobject_cast<TFLogin*>(&pDialog), nullptr);
                row.leave(pDialog);
            });
            granted = RequestAdminAccess(*global, &mainWindow);
        }
        EXPECT_FALSE(granted);
        // Searches mainWindow's children at any depth. A dialog that was only hidden would still
        // be found, so an empty list means it was destroyed.
        EXPECT_TRUE(mainWindow.findChildren<QDialog*>().isEmpty());
    }
    EXPECT_TRUE(boxes.empty());
}

// One wrong attempt comes first, to show that it does not spoil the right one that follows in the
// same dialog.
TEST_F(TFLoginTest, RequestAdminAccessGrantsOnTheRightPassword)
{
    MakeGlobal(kRightPassword);
    QWidget mainWindow;
    mainWindow.show();
    bool granted = false;
    {
        TModalDriver driver([this](QDialog& pDialog) {
            ASSERT_NE(qobject_cast<TFLogin*>(&pDialog), nullptr);
            auto* password = pDialog.findChild<QLineEdit*>(QStringLiteral("ePassword"));
            Type(password, QStringLiteral("errada"));
            QTest::keyClick(password, Qt::Key_Return);
            // No clearing is needed: the refused text is selected, and typing replaces it.
            Type(password, kRightPassword);
            QTest::keyClick(password, Qt::Key_Return);
        });
        granted = RequestAdminAccess(*global, &mainWindow);
    }
    EXPECT_TRUE(granted);
    // The single box belongs to the wrong attempt; the accepted one adds none.
    EXPECT_EQ(boxes.size(), 1U);
    EXPECT_TRUE(mainWindow.findChildren<QDialog*>().isEmpty());
}

// A configuration made without an initial password has none: the first
// request defines it, and only then does the login guard the way in.
TEST_F(TFLoginTest, FirstRequestDefinesThePasswordThenTheLoginGuardsIt)
{
    MakeGlobal(QString());
    ASSERT_TRUE(global->config.Snapshot()->adminPassword.isEmpty());
    QWidget mainWindow;
    mainWindow.show();

    bool granted = false;
    {
        TModalDriver driver([this](QDialog& pDialog) {
            // A fatal assertion in here leaves only the lambda, not the test; the checks on
            // granted after the call still run.
            ASSERT_NE(qobject_cast<TFDefinePassword*>(&pDialog), nullptr);
            EXPECT_EQ(pDialog.windowTitle(), QStringLiteral("Quillon"));
            auto* info = pDialog.findChild<QLabel*>(QStringLiteral("Label4"));
            auto* password = pDialog.findChild<QLineEdit*>(QStringLiteral("ePassword"));
            auto* again = pDialog.findChild<QLineEdit*>(QStringLiteral("eConfirmPassword"));
            auto* confirm = pDialog.findChild<QPushButton*>(QStringLiteral("btnConfirm"));
            ASSERT_TRUE(info && password && again && confirm);
            EXPECT_EQ(info->text(), QStringLiteral("Defina a senha do administrador"));
            EXPECT_EQ(password->echoMode(), QLineEdit::Password);
            EXPECT_EQ(again->echoMode(), QLineEdit::Password);
            EXPECT_EQ(pDialog.focusWidget(), password);

            struct TRefusal
            {
                QString first;
                QString second;
                QString message;
            };
            // The second row fixes the order of the checks: the first field is empty and the two
            // also differ, yet the message asks for the password. The last row shows that the
            // comparison respects case.
            const TRefusal refusals[] = {
                {QString(), QString(), QStringLiteral("Informe a senha.")},
                {QString(), QStringLiteral("x"), QStringLiteral("Informe a senha.")},
                {QStringLiteral("abc"), QString(), QStringLiteral("As senhas informadas não conferem.")},
                {QStringLiteral("abc"), QStringLiteral("abd"), QStringLiteral("As senhas informadas não conferem.")},
                {QStringLiteral("abc"), QStringLiteral("ABC"), QStringLiteral("As senhas informadas não conferem.")},
            };
            for (const TRefusal& refusal : refusals) {
                SCOPED_TRACE(refusal.second.toStdString());
                // The boxes and both fields are emptied for each row, so the count of one and the
                // message belong to this row alone.
                boxes.clear();
                password->clear();
                again->clear();
                Type(password, refusal.first);
                Type(again, refusal.second);
                QTest::mouseClick(confirm, Qt::LeftButton);
                ASSERT_EQ(boxes.size(), 1U);
                EXPECT_EQ(boxes[0].text, refusal.message);
                EXPECT_EQ(boxes[0].title, kErrorTitle);
                EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
                EXPECT_TRUE(pDialog.isVisible());
                // A refused definition must leave the hash empty; otherwise the next request would
                // lead to the login instead of this dialog.
                EXPECT_TRUE(global->config.Snapshot()->adminPassword.isEmpty());
            }
            boxes.clear();
            password->clear();
            again->clear();
            Type(password, kRightPassword);
            Type(again, kRightPassword);
            SaveScreenshot(pDialog, QStringLiteral("TFDefinePassword"));
            // Return in the second field confirms, so the button is not the only way to finish.
            QTest::keyClick(again, Qt::Key_Return);
            EXPECT_TRUE(boxes.empty());
        });
        granted = RequestAdminAccess(*global, &mainWindow);
    }
    ASSERT_TRUE(granted);
    EXPECT_TRUE(mainWindow.findChildren<QDialog*>().isEmpty());

    const QString stored = global->config.Snapshot()->adminPassword;
    // A bcrypt string has 60 characters: 7 for "$2a$10$", 22 for the salt and 31 for the digest.
    EXPECT_EQ(stored.size(), 60);
    EXPECT_TRUE(stored.startsWith(QStringLiteral("$2a$10$"))) << stored.toStdString();
    // CheckPassword needs a variable to report into; only its return value is checked here.
    bool rehash = false;
    EXPECT_TRUE(TBCrypt::CheckPassword(kRightPassword, stored, rehash));
    // "abc" was typed in several refused rows, so this also shows that none of those attempts was
    // stored.
    EXPECT_FALSE(TBCrypt::CheckPassword(QStringLiteral("abc"), stored, rehash));
    // On disk as well: a fresh load reads the same hash.
    EXPECT_EQ(TConfigJson(global->configFileName).Snapshot()->adminPassword, stored);

    // From now on the login guards the administrator view.
    {
        TModalDriver driver([this](QDialog& pDialog) {
            ASSERT_NE(qobject_cast<TFLogin*>(&pDialog), nullptr);
            auto* password = pDialog.findChild<QLineEdit*>(QStringLiteral("ePassword"));
            Type(password, kRightPassword);
            QTest::keyClick(password, Qt::Key_Return);
        });
        granted = RequestAdminAccess(*global, &mainWindow);
    }
    EXPECT_TRUE(granted);
    // Logging in must not replace the hash, even with an equivalent one made from a new salt.
    EXPECT_EQ(global->config.Snapshot()->adminPassword, stored);
}

TEST_F(TFLoginTest, DefinitionEscapeAndCancelDenyAccessAndStoreNothing)
{
    MakeGlobal(QString());
    const QByteArray fileBefore = ReadBytes(global->configFileName);
    // The first way out fills both fields with matching text, so only Escape stands between it and
    // a stored password. The other two leave the fields untouched.
    const std::function<void(QDialog&)> leaves[] = {
        [this](QDialog& pDialog) {
            auto* again = pDialog.findChild<QLineEdit*>(QStringLiteral("eConfirmPassword"));
            Type(pDialog.findChild<QLineEdit*>(QStringLiteral("ePassword")), kRightPassword);
            Type(again, kRightPassword);
            QTest::keyClick(again, Qt::Key_Escape);
        },
        [](QDialog& pDialog) {
            QTest::mouseClick(pDialog.findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
        },
        [](QDialog& pDialog) { pDialog.close(); },
    };
    int row = 0;
    for (const auto& leave : leaves) {
        SCOPED_TRACE(row++);
        bool granted = true;
        {
            TModalDriver driver(leave);
            // This request has no parent window, unlike those that look for leftover dialogs among
            // mainWindow's children.
            granted = RequestAdminAccess(*global, nullptr);
        }
        EXPECT_FALSE(granted);
    }
    // Checked after all the ways out together, in memory here and on disk in the next line.
    EXPECT_TRUE(global->config.Snapshot()->adminPassword.isEmpty());
    EXPECT_EQ(ReadBytes(global->configFileName), fileBefore);
    EXPECT_TRUE(boxes.empty());
}

// The configuration file cannot be replaced (a folder stands at its path, which
// stops root as well): the error is shown, the values in memory stay as they
// were and the administrator view stays closed.
TEST_F(TFLoginTest, DefinitionWhoseSaveFailsChangesNothing)
{
    MakeGlobal(QString());
    // A copy of the values, not of the pointer, so the later comparisons go field by field against
    // the state before the attempt.
    const TConfigValues before = *global->config.Snapshot();
    // The file has to go first, because mkdir fails while something exists at that path.
    ASSERT_TRUE(QFile::remove(global->configFileName));
    ASSERT_TRUE(QDir().mkdir(global->configFileName));

    bool granted = true;
    {
        TModalDriver driver([this, &before](QDialog& pDialog) {
            auto* password = pDialog.findChild<QLineEdit*>(QStringLiteral("ePassword"));
            auto* again = pDialog.findChild<QLineEdit*>(QStringLiteral("eConfirmPassword"));
            Type(password, kRightPassword);
            Type(again, kRightPassword);
            QTest::keyClick(again, Qt::Key_Return);
            ASSERT_EQ(boxes.size(), 1U);
            EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
            EXPECT_TRUE(boxes[0].text.contains(global->configFileName)) << boxes[0].text.toStdString();
            // A failed save leaves the dialog open, so the callback must press btnCancel at the
            // end or RequestAdminAccess would not return.
            EXPECT_TRUE(pDialog.isVisible());
            EXPECT_EQ(*global->config.Snapshot(), before);
            QTest::mouseClick(pDialog.findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
        });
        granted = RequestAdminAccess(*global, nullptr);
    }
    EXPECT_FALSE(granted);
    EXPECT_EQ(*global->config.Snapshot(), before);
    // The folder must still be there: the failed save may not clear away what stood in its path.
    EXPECT_TRUE(QFileInfo(global->configFileName).isDir());
}

}  // namespace
