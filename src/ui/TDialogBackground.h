#pragma once

class QWidget;

// The background picture of the small access dialogs (login, password
// definition): drawn in code over the whole client area, so it scales with the
// window and ships no image file. Call from paintEvent. Main thread.
void PaintDialogBackground(QWidget& pWidget);
