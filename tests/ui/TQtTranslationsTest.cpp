/*
 * Checks Qt's built-in texts on widgets the tests build themselves: file dialogs, the log's
 * context menu and message boxes. The suite's set-up installs the translation once,
 * application-wide, before the first test, and the widgets made afterwards take their texts from
 * it. The dialogs and boxes are never opened; their texts are read straight from the built
 * objects.
 */
#include <QAction>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "UiTestSupport.h"
#include "ui/TQtTranslations.h"

// Qt's own texts in Brazilian Portuguese once the program start installed
// Qt's translation, whatever the machine's locale (CI runs this under LANG=C).

namespace {

using namespace Qt::Literals::StringLiterals;

class TQtTranslationsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        QString error;
        ASSERT_TRUE(TQtTranslations::Install(error)) << error.toStdString();
    }
};

TEST_F(TQtTranslationsTest, InstallsQtsBrazilianPortugueseOnce)
{
    EXPECT_TRUE(TQtTranslations::FileName().endsWith(u"/qtbase_pt_BR.qm"_s));
    EXPECT_TRUE(QFileInfo::exists(TQtTranslations::FileName())) << TQtTranslations::FileName().toStdString();
    // The set-up has already installed the translation, so this is a repeated call: it must
    // succeed again and leave the error empty.
    QString error;
    EXPECT_TRUE(TQtTranslations::Install(error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(TQtTranslationsTest, FileDialogsButtonsAndLabels)
{
    QFileDialog open(nullptr, QString(), QString(), u"Firebird Databases (*.fdb)"_s);
    // Qt's own widget dialog is needed here: a native one has no QDialogButtonBox child to find.
    open.setOption(QFileDialog::DontUseNativeDialog);
    open.setFileMode(QFileDialog::ExistingFile);
    open.setAcceptMode(QFileDialog::AcceptOpen);
    auto* buttons = open.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    // The ampersand marks the mnemonic and is part of the text compared, so a translation with
    // another shortcut letter fails too.
    EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(), u"&Abrir"_s);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), u"Cancelar"_s);
    EXPECT_EQ(open.labelText(QFileDialog::LookIn), u"Procurar em:"_s);

    QFileDialog folder(nullptr);
    folder.setOption(QFileDialog::DontUseNativeDialog);
    folder.setFileMode(QFileDialog::Directory);
    folder.setOption(QFileDialog::ShowDirsOnly);
    // In directory mode the accept button has a label of its own, not the "&Abrir" of the dialog
    // above.
    EXPECT_EQ(folder.labelText(QFileDialog::Accept), u"Es&colher"_s);
}

TEST_F(TQtTranslationsTest, LogContextMenu)
{
    uitest::TWindowContext context;
    context.WriteConfig([&context](TConfigValues pValues) { return context.Unreachable(pValues); });
    context.Create();
    auto* logs = context.W<QPlainTextEdit>("mmoLogs");
    // The caller owns the menu Qt returns. Declared after the context, it is destroyed first,
    // while the log box still exists.
    const std::unique_ptr<QMenu> menu(logs->createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            // The text, without the shortcut that follows a tab.
            texts.append(action->text().section(u'\t', 0, 0));
        }
    }
    EXPECT_TRUE(texts.contains(u"&Copiar"_s)) << texts.join(u" | "_s).toStdString();
    EXPECT_TRUE(texts.contains(u"Selecionar tudo"_s)) << texts.join(u" | "_s).toStdString();
    // The English text must be absent as well, so an untranslated entry beside the Portuguese one
    // would fail.
    EXPECT_FALSE(texts.contains(u"&Copy"_s));
}

TEST_F(TQtTranslationsTest, MessageBoxButton)
{
    QMessageBox box(QMessageBox::Critical, u"Ops! Houve um problema."_s, u"Senha inválida."_s, QMessageBox::Ok);
    QMessageBox question(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(question.button(QMessageBox::Yes)->text(), u"&Sim"_s);
    EXPECT_EQ(question.button(QMessageBox::No)->text(), u"&Não"_s);
    // For Ok only the presence of a text is checked; Yes and No carry the check of the wording.
    EXPECT_FALSE(box.button(QMessageBox::Ok)->text().isEmpty());
}

}  // namespace
