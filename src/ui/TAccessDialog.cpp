/*
 * Base for small dialogs that paint their own background. A descendant freezes its size through
 * FixSize, the first show centres it on its opener, and each paint draws the picture from the
 * current rectangle, back to front.
 */
#include "ui/TAccessDialog.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QWidget>

TAccessDialog::TAccessDialog(QWidget* pParent)
    : QDialog(pParent)
{}

TAccessDialog::~TAccessDialog() = default;

void TAccessDialog::FixSize()
{
    // Takes the size as it is now, so layout changes made later no longer resize the dialog.
    // Changing a window flag hides a visible window, so this belongs before the first show.
    setFixedSize(size());
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
}

void TAccessDialog::showEvent(QShowEvent* pEvent)
{
    QDialog::showEvent(pEvent);
    // Qt's own placement guesses the frame sizes; centre on the opener's frame.
    if (!pEvent->spontaneous() && parentWidget() != nullptr) {
        // Spontaneous events, such as a restore from minimised, are skipped so that a dialog the
        // user has moved stays put.
        const QRect opener = parentWidget()->window()->frameGeometry();
        const QSize frame = frameGeometry().size();
        move(opener.center() - QPoint(frame.width() / 2, frame.height() / 2));
    }
}

void TAccessDialog::paintEvent(QPaintEvent* /*pEvent*/)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();

    QLinearGradient sky(area.topLeft(), area.bottomLeft());
    sky.setColorAt(0.0, QColor(0xE8, 0xF0, 0xFA));
    sky.setColorAt(1.0, QColor(0xFF, 0xFF, 0xFF));
    painter.fillRect(area, sky);

    // A faint quill in the lower right corner, behind the buttons.
    QPainterPath feather;
    // In a 400 by 300 dialog the tip is at (330, 294) and the feather's far end at (396, 176).
    const QPointF tip(area.right() - 70, area.bottom() - 6);
    feather.moveTo(tip);
    feather.cubicTo(tip + QPointF(10, -60), tip + QPointF(40, -100), tip + QPointF(66, -118));
    feather.cubicTo(tip + QPointF(50, -80), tip + QPointF(30, -40), tip);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1F, 0x4E, 0x8C, 0x22));
    painter.drawPath(feather);
    painter.setPen(QPen(QColor(0x1F, 0x4E, 0x8C, 0x40), 1.2));
    painter.drawLine(tip, tip + QPointF(60, -110));

    // A thin band along the top edge.
    painter.fillRect(QRectF(area.left(), area.top(), area.width(), 3), QColor(0x1F, 0x4E, 0x8C));
}
