#include "ui/TMessageBox.h"

#include <QTimer>

namespace {

TMessageBox::THandler& Handler()
{
    static TMessageBox::THandler handler;
    return handler;
}

}  // namespace

void TMessageBox::Show(
    QWidget* pParent, QMessageBox::Icon pIcon, const QString& pText, const QString& pTitle, int pAutoCloseMs)
{
    const TRequest request{pParent, pIcon, pText, pTitle, pAutoCloseMs};
    if (Handler()) {
        Handler()(request);
        return;
    }
    QMessageBox box(pIcon, pTitle, pText, QMessageBox::Ok, pParent);
    QTimer closer;
    if (pAutoCloseMs > 0) {
        closer.setSingleShot(true);
        QObject::connect(&closer, &QTimer::timeout, &box, [&box] { box.done(QMessageBox::Ok); });
        closer.start(pAutoCloseMs);
    }
    box.exec();
}

void TMessageBox::SetHandler(THandler pHandler)
{
    Handler() = std::move(pHandler);
}
