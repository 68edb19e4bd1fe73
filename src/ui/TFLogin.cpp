/*
 * Asks for the administrator password and ends accepted when it matches the stored hash. Keys pass
 * through FormKeyDown on two ways: the event filter on the child widgets, and keyPressEvent for
 * those that reach the dialog itself.
 */
#include "ui/TFLogin.h"

#include <exception>

#include <QKeyEvent>

#include "auth/TBCrypt.h"
#include "config/TConfigJson.h"
#include "ui/TMessageBox.h"
#include "ui_TFLogin.h"

TFLogin::TFLogin(const TConfigJson& pConfig, QWidget* pParent)
    : TAccessDialog(pParent)
    , config(pConfig)
    , ui(std::make_unique<Ui::TFLogin>())
{
    ui->setupUi(this);
    FixSize();
    connect(ui->btnConfirm, &QPushButton::clicked, this, &TFLogin::btnConfirmClick);
    connect(ui->btnCancel, &QPushButton::clicked, this, &TFLogin::btnCancelClick);
    // Keys reach the window first, whichever control has the focus.
    for (QWidget* child : findChildren<QWidget*>()) {
        // Reaches the widgets that exist now, so the loop must follow setupUi; a child made later
        // would need its own filter.
        child->installEventFilter(this);
    }
    ui->ePassword->setFocus();
}

// The generated Ui type is complete here, as unique_ptr needs for deleting it.
TFLogin::~TFLogin() = default;

bool TFLogin::IsValidPassword(const QString& pPassowrd) const
{
    // One snapshot: a save of the window between reading and checking cannot
    // mix two configurations.
    const auto values = config.Snapshot();
    bool rehashNeeded = false;
    return TBCrypt::CheckPassword(pPassowrd, values->adminPassword, rehashNeeded);
}

void TFLogin::btnConfirmClick()
{
    try {
        if (IsValidPassword(ui->ePassword->text())) {
            accept();
            // Leaves before the shared ending below, which prepares the box for another try after
            // a wrong password or an exception.
            return;
        }
        ShowError(QStringLiteral("Senha inválida."));
    } catch (const EBCryptException& e) {
        ShowError(e.Message());
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    }
    // Typing replaces the rejected password.
    ui->ePassword->setFocus();
    ui->ePassword->selectAll();
}

void TFLogin::btnCancelClick()
{
    reject();
}

bool TFLogin::FormKeyDown(QKeyEvent* pEvent)
{
    if (pEvent->key() == Qt::Key_Escape) {
        reject();
        return true;
    }
    return false;
}

bool TFLogin::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    // The type is tested first because the cast is valid for key events alone. Returning true
    // keeps the key from the control.
    if (pEvent->type() == QEvent::KeyPress && FormKeyDown(static_cast<QKeyEvent*>(pEvent))) {
        return true;
    }
    return TAccessDialog::eventFilter(pWatched, pEvent);
}

void TFLogin::keyPressEvent(QKeyEvent* pEvent)
{
    // A key the focused control ignored arrives here after the filter has seen it, so FormKeyDown
    // may run twice for it; it acts on Escape alone, which the filter already consumed.
    if (!FormKeyDown(pEvent)) {
        TAccessDialog::keyPressEvent(pEvent);
    }
}

void TFLogin::ShowError(const QString& pText)
{
    TMessageBox::Show(this, QMessageBox::Critical, pText, QStringLiteral("Ops! Houve um problema."));
}
