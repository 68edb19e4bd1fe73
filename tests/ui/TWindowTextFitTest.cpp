#include <QApplication>
#include <QFontDatabase>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlTestSupport.h"
#include "QtPrinters.h"
#include "TTextFit.h"
#include "UiTestSupport.h"
#include "control/TServerControl.h"
#include "ui/TFDefinePassword.h"
#include "ui/TFLogin.h"
#include "ui/TQtTranslations.h"

// Every caption, label, item and title of the window, its dialogs and its
// message boxes fits the room it has, with the machine's fonts. CTest runs
// this program twice: as it is and at 125 % (QT_SCALE_FACTOR=1.25).

namespace {

using namespace Qt::Literals::StringLiterals;
using uitest::TLisDatabase;
using uitest::TTextFit;
using uitest::TTextMisfit;
using uitest::TWindowContext;

// The width a title needs in the title bar: the title in the system's title
// font, and 120 px for the window's icon, three buttons and the padding.
int TitleNeeds(const QString& pTitle)
{
    return QFontMetrics(QFontDatabase::systemFont(QFontDatabase::TitleFont)).horizontalAdvance(pTitle) + 120;
}

class TWindowTextFitTest : public ::testing::Test
{
protected:
    // Qt's texts (the boxes' buttons) as the program shows them.
    static void SetUpTestSuite()
    {
        QString error;
        ASSERT_TRUE(TQtTranslations::Install(error)) << error.toStdString();
    }

    void SetUp() override
    {
        ASSERT_TRUE(TLisDatabase::Instance().error.isEmpty()) << TLisDatabase::Instance().error.toStdString();
        ASSERT_TRUE(context.folder.isValid() && context.configHome.isValid());
    }

    // Each tab of the window in both view modes, walked while shown.
    std::vector<TTextMisfit> WalkEveryTabInBothModes(TFMainForm& pForm)
    {
        std::vector<TTextMisfit> misfits;
        auto* tabs = context.W<QTabWidget>("PageControl1");
        for (const auto mode : {TFMainForm::vmUser, TFMainForm::vmAdmin}) {
            pForm.ApplyViewMode(mode);
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                QApplication::processEvents();
                for (TTextMisfit& misfit : TTextFit::Misfits(pForm)) {
                    misfit.widget = QStringLiteral("%1 (%2, %3)")
                                        .arg(misfit.widget,
                                             mode == TFMainForm::vmAdmin ? u"vmAdmin"_s : u"vmUser"_s,
                                             tabs->widget(i)->objectName());
                    misfits.push_back(misfit);
                }
            }
        }
        return misfits;
    }

    TWindowContext context;
};

TEST_F(TWindowTextFitTest, MainWindowDatabaseConnectedServerActive)
{
    context.WriteConfig([](TConfigValues pValues) {
        pValues = TWindowContext::Reachable(pValues);
        pValues.analyzer.name = u"Bioquímica Demonstração"_s;  // the demonstration's, in the title
        pValues.analyzer.AddExam(12, u"Hemograma completo"_s, u"HB,HT,LEUCO"_s);
        return pValues;
    });
    TFMainForm& form = context.Create();
    form.ShowAfterCreate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The longest captions: "Banco de dados: CONECTADO", "Conectividade: ATIVO", "Desativar", "Online!".
    form.ApplyViewMode(TFMainForm::vmAdmin);
    context.W<QLineEdit>("eTcpPort")->setText(QString::number(controltest::FreePort()));
    context.Click("btnActive");
    ASSERT_TRUE(form.ServerControl().Active());
    ASSERT_EQ(context.TabText("tsConectivity"), u"Conectividade: ATIVO"_s);
    ASSERT_EQ(context.TabText("tsDatabase"), u"Banco de dados: CONECTADO"_s);

    const std::vector<TTextMisfit> misfits = WalkEveryTabInBothModes(form);
    EXPECT_TRUE(misfits.empty()) << uitest::Describe(misfits);
    EXPECT_GE(form.width(), TitleNeeds(form.windowTitle())) << form.windowTitle().toStdString();

    // The server switch fits either caption.
    auto* active = context.W<QPushButton>("btnActive");
    for (const QString& caption : {TServerControl::kActivateCaption, TServerControl::kDeactivateCaption}) {
        EXPECT_LE(TTextFit::ButtonNeeds(*active, caption), active->width()) << caption.toStdString();
    }
    form.close();
}

TEST_F(TWindowTextFitTest, MainWindowDatabaseUnreachable)
{
    context.WriteConfig([this](TConfigValues pValues) { return context.Unreachable(pValues); });
    TFMainForm& form = context.Create();
    form.ShowAfterCreate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_EQ(context.TabText("tsDatabase"), u"Banco de dados: ERRO"_s);

    const std::vector<TTextMisfit> misfits = WalkEveryTabInBothModes(form);
    EXPECT_TRUE(misfits.empty()) << uitest::Describe(misfits);
    form.close();
}

TEST_F(TWindowTextFitTest, LoginAndPasswordDefinition)
{
    TFLogin login(context.global->config);
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    std::vector<TTextMisfit> misfits = TTextFit::Misfits(login);
    EXPECT_TRUE(misfits.empty()) << "TFLogin\n" << uitest::Describe(misfits);
    EXPECT_GE(login.width(), TitleNeeds(login.windowTitle()));
    login.close();

    TFDefinePassword definition(*context.global, nullptr, [](const QString&) {});
    definition.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&definition));
    misfits = TTextFit::Misfits(definition);
    EXPECT_TRUE(misfits.empty()) << "TFDefinePassword\n" << uitest::Describe(misfits);
    EXPECT_GE(definition.width(), TitleNeeds(definition.windowTitle()));
    definition.close();
}

// Every box the program shows, with its text and title. The title bar holds
// the title, the window's icon and three buttons.
TEST_F(TWindowTextFitTest, MessageBoxesFitTheirTitles)
{
    struct TBox
    {
        QMessageBox::Icon icon;
        QString text;
        QString title;
    };
    const TBox kBoxes[] = {
        {QMessageBox::Critical,
         u"Não foi possível escutar na porta 6000: Address already in use"_s,
         u"Ops! Houve um problema ao ativar o servidor."_s},
        {QMessageBox::Critical,
         u"Porta inválida: 0. Informe um número de 1 a 65535."_s,
         u"Ops! Houve um problema ao ativar o servidor."_s},
        {QMessageBox::Information, u"Conectado com sucesso!"_s, u"Acesso ao banco de dados."_s},
        {QMessageBox::Critical,
         u"unavailable database"_s,
         u"Ops! Houve um problema ao tentar conectar no banco de dados."_s},
        {QMessageBox::Critical, u"Permission denied"_s, u"Nao foi possivel gravar o arquivo de configuracao."_s},
        {QMessageBox::Critical, u"Senha inválida."_s, u"Ops! Houve um problema."_s},
        {QMessageBox::Critical,
         u"'abc' não é um valor inteiro válido"_s,
         u"Quillon:  Aparelho: [Bioquímica Demonstração] Versão: 0.1.0"_s},
        {QMessageBox::Critical, u"Este programa ja esta em execusao!"_s, QString()},
    };
    for (const TBox& row : kBoxes) {
        SCOPED_TRACE(row.title.toStdString());
        const std::unique_ptr<QMessageBox> box =
            TMessageBox::Create(TMessageBox::TRequest{nullptr, row.icon, row.text, row.title, 0});
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        EXPECT_EQ(box->windowTitle(), row.title);
        EXPECT_EQ(box->text(), row.text);
        if (!row.title.isEmpty()) {
            // No wider than the screen: the offscreen one is 800 px, 640 at 125 %.
            EXPECT_GE(box->width(), std::min(TitleNeeds(row.title), box->screen()->availableGeometry().width()));
        }
        const std::vector<TTextMisfit> misfits = TTextFit::Misfits(*box);
        EXPECT_TRUE(misfits.empty()) << uitest::Describe(misfits);
        box->close();
    }
}

}  // namespace
