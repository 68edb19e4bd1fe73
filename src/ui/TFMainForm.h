#pragma once

#include <QMainWindow>

class TGlobal;

// The operator window. Creating it runs the start-up of the user interface.
class TFMainForm : public QMainWindow
{
    Q_OBJECT

public:
    explicit TFMainForm(TGlobal& pGlobal, QWidget* pParent = nullptr);
    ~TFMainForm() override;

    // The program start calls this once after creating the window: shows it
    // unless the configuration asks to start minimised.
    void ShowAfterCreate();

private:
    TGlobal& global;
};
