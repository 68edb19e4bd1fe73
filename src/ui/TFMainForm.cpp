#include "ui/TFMainForm.h"

#include "config/TGlobal.h"

TFMainForm::TFMainForm(TGlobal& pGlobal, QWidget* pParent) : QMainWindow(pParent), global(pGlobal) {}

TFMainForm::~TFMainForm() = default;

void TFMainForm::ShowAfterCreate()
{
    show();
}
