#pragma once

#include <vector>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionHeader>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QWidget>

namespace uitest {

// A text that needs more room than its widget gives it.
struct TTextMisfit
{
    QString widget;  // objectName (or class name)
    QString text;
    int needed = 0;  // px, text and the style's margins
    int room = 0;    // px the widget has
};

inline std::string Describe(const std::vector<TTextMisfit>& pMisfits)
{
    std::string text;
    for (const TTextMisfit& misfit : pMisfits) {
        text += QStringLiteral("%1 \"%2\": needs %3 px, has %4 px\n")
                    .arg(misfit.widget, misfit.text, QString::number(misfit.needed), QString::number(misfit.room))
                    .toStdString();
    }
    return text;
}

// Measures each text as the style lays it out: the text's advance in the
// widget's font plus the margins, frame and indicator the style adds around
// it (QStyle::sizeFromContents, as the widget's size hint does), against the
// widget's own size. Widgets that size themselves to their text (menus, the
// tab bar's tabs, word-wrapped labels) are measured against what they got.
class TTextFit final
{
public:
    // Every visible widget under pRoot (pRoot included).
    static std::vector<TTextMisfit> Misfits(QWidget& pRoot)
    {
        std::vector<TTextMisfit> misfits;
        QList<QWidget*> widgets = pRoot.findChildren<QWidget*>();
        widgets.prepend(&pRoot);
        for (QWidget* widget : widgets) {
            if (widget->isVisible()) {
                Check(*widget, misfits);
            }
        }
        return misfits;
    }

    // The room pButton needs for pText (its own text when empty).
    static int ButtonNeeds(const QPushButton& pButton, const QString& pText)
    {
        QStyleOptionButton option;
        option.initFrom(&pButton);
        option.text = pText;
        option.features = QStyleOptionButton::None;
        if (pButton.autoDefault()) {
            option.features |= QStyleOptionButton::AutoDefaultButton;
        }
        if (pButton.isDefault()) {
            option.features |= QStyleOptionButton::DefaultButton;
        }
        const QFontMetrics metrics = pButton.fontMetrics();
        const QSize contents(metrics.size(Qt::TextShowMnemonic, pText).width(), metrics.height());
        return pButton.style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, &pButton).width();
    }

    static int ComboNeeds(const QComboBox& pCombo, const QString& pText)
    {
        QStyleOptionComboBox option;
        option.initFrom(&pCombo);
        option.editable = pCombo.isEditable();
        option.frame = pCombo.hasFrame();
        option.currentText = pText;
        const QFontMetrics metrics = pCombo.fontMetrics();
        const QSize contents(metrics.horizontalAdvance(pText), metrics.height());
        return pCombo.style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, &pCombo).width();
    }

private:
    // QTabBar::tabSizeHint is protected; a pointer to it taken through a
    // derived class calls it on any tab bar.
    struct TTabBarAccess : QTabBar
    {
        using QTabBar::tabSizeHint;
    };

    static QString Name(const QWidget& pWidget)
    {
        return pWidget.objectName().isEmpty() ? QString::fromLatin1(pWidget.metaObject()->className())
                                              : pWidget.objectName();
    }

    static void
    Add(std::vector<TTextMisfit>& pMisfits, const QWidget& pWidget, const QString& pText, int pNeeded, int pRoom)
    {
        if (pNeeded > pRoom) {
            pMisfits.push_back(TTextMisfit{Name(pWidget), pText, pNeeded, pRoom});
        }
    }

    static void Check(QWidget& pWidget, std::vector<TTextMisfit>& pMisfits)
    {
        if (auto* button = qobject_cast<QPushButton*>(&pWidget)) {
            if (!button->text().isEmpty()) {
                Add(pMisfits, pWidget, button->text(), ButtonNeeds(*button, button->text()), button->width());
            }
        } else if (auto* check = qobject_cast<QCheckBox*>(&pWidget)) {
            QStyleOptionButton option;
            option.initFrom(check);
            option.text = check->text();
            const QFontMetrics metrics = check->fontMetrics();
            const QSize contents(metrics.size(Qt::TextShowMnemonic, check->text()).width(), metrics.height());
            Add(pMisfits,
                pWidget,
                check->text(),
                check->style()->sizeFromContents(QStyle::CT_CheckBox, &option, contents, check).width(),
                check->width());
        } else if (auto* label = qobject_cast<QLabel*>(&pWidget)) {
            CheckLabel(*label, pMisfits);
        } else if (auto* combo = qobject_cast<QComboBox*>(&pWidget)) {
            for (int i = 0; i < combo->count(); ++i) {
                Add(pMisfits, pWidget, combo->itemText(i), ComboNeeds(*combo, combo->itemText(i)), combo->width());
            }
        } else if (auto* tabs = qobject_cast<QTabWidget*>(&pWidget)) {
            CheckTabs(*tabs, pMisfits);
        } else if (auto* table = qobject_cast<QTableView*>(&pWidget)) {
            CheckHeader(*table->horizontalHeader(), pMisfits);
        }
    }

    static void CheckLabel(const QLabel& pLabel, std::vector<TTextMisfit>& pMisfits)
    {
        if (pLabel.text().isEmpty() || pLabel.textFormat() == Qt::RichText || !pLabel.pixmap().isNull()) {
            return;
        }
        const QFontMetrics metrics = pLabel.fontMetrics();
        const QRect room =
            pLabel.contentsRect().adjusted(pLabel.margin(), pLabel.margin(), -pLabel.margin(), -pLabel.margin());
        if (pLabel.wordWrap()) {
            // Wrapped: the lines must fit the label's height.
            const QRect needed = metrics.boundingRect(room, Qt::TextWordWrap | int(pLabel.alignment()), pLabel.text());
            Add(pMisfits, pLabel, pLabel.text(), needed.height(), room.height());
            return;
        }
        int widest = 0;
        for (const QString& line : pLabel.text().split(u'\n')) {
            widest = std::max(widest, metrics.horizontalAdvance(line));
        }
        const int indent = std::max(pLabel.indent(), 0);
        Add(pMisfits, pLabel, pLabel.text(), widest + indent, room.width());
    }

    static void CheckTabs(const QTabWidget& pTabs, std::vector<TTextMisfit>& pMisfits)
    {
        const QTabBar* bar = pTabs.tabBar();
        int total = 0;
        for (int i = 0; i < bar->count(); ++i) {
            // The tab bar gives each tab its size hint while they all fit, and
            // elides or scrolls once they do not.
            constexpr QSize (QTabBar::*tabSizeHint)(int) const = &TTabBarAccess::tabSizeHint;
            const int needed = (bar->*tabSizeHint)(i).width();
            total += needed;
            Add(pMisfits, *bar, bar->tabText(i), needed, bar->tabRect(i).width());
        }
        Add(pMisfits, pTabs, QStringLiteral("(all tabs)"), total, pTabs.width());
    }

    static void CheckHeader(const QHeaderView& pHeader, std::vector<TTextMisfit>& pMisfits)
    {
        if (pHeader.isHidden() || pHeader.model() == nullptr) {
            return;
        }
        const QFontMetrics metrics = pHeader.fontMetrics();
        for (int i = 0; i < pHeader.count(); ++i) {
            if (pHeader.isSectionHidden(i)) {
                continue;
            }
            const QString text = pHeader.model()->headerData(i, pHeader.orientation(), Qt::DisplayRole).toString();
            QStyleOptionHeader option;
            option.initFrom(&pHeader);
            option.section = i;
            option.text = text;
            option.orientation = pHeader.orientation();
            const QSize contents(metrics.horizontalAdvance(text), metrics.height());
            const int needed =
                pHeader.style()->sizeFromContents(QStyle::CT_HeaderSection, &option, contents, &pHeader).width();
            Add(pMisfits, pHeader, text, needed, pHeader.sectionSize(i));
        }
    }
};

}  // namespace uitest
