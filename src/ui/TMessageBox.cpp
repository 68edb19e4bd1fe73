#include "ui/TMessageBox.h"

#include <algorithm>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
#include <QTimer>

namespace {

TMessageBox::THandler& Handler()
{
    static TMessageBox::THandler handler;
    return handler;
}

}  // namespace

int TMessageBox::TitleRoom(const QString& pTitle)
{
    const QFontMetrics metrics(QFontDatabase::systemFont(QFontDatabase::TitleFont));
    return metrics.horizontalAdvance(pTitle) + kTitleBarReserve;
}

std::unique_ptr<QMessageBox> TMessageBox::Create(const TRequest& pRequest)
{
    auto box =
        std::make_unique<QMessageBox>(pRequest.icon, pRequest.title, pRequest.text, QMessageBox::Ok, pRequest.parent);
    // QMessageBox sizes itself to its text alone, and the window manager cuts
    // a longer title: a row as wide as the title bar needs keeps it whole.
    // The box still grows for a longer text.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()); grid != nullptr && !pRequest.title.isEmpty()) {
        const int width = std::min(TitleRoom(pRequest.title), kMaxTitleRoom);
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                      grid->rowCount(),
                      0,
                      1,
                      grid->columnCount());
    }
    return box;
}

void TMessageBox::Show(
    QWidget* pParent, QMessageBox::Icon pIcon, const QString& pText, const QString& pTitle, int pAutoCloseMs)
{
    const TRequest request{pParent, pIcon, pText, pTitle, pAutoCloseMs};
    if (Handler()) {
        Handler()(request);
        return;
    }
    const std::unique_ptr<QMessageBox> box = Create(request);
    QTimer closer;
    if (pAutoCloseMs > 0) {
        closer.setSingleShot(true);
        QObject::connect(&closer, &QTimer::timeout, box.get(), [&box] { box->done(QMessageBox::Ok); });
        closer.start(pAutoCloseMs);
    }
    box->exec();
}

void TMessageBox::SetHandler(THandler pHandler)
{
    Handler() = std::move(pHandler);
}
