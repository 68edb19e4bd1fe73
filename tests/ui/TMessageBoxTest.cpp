/*
 * Two sides of the message box: requests recorded by a handler in place of a screen, and a real
 * box that ends on its own timer. The handler is static state shared by the tests, so the first
 * one clears it before the second needs a real box.
 */
#include <QApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "ui/TMessageBox.h"

namespace {

TEST(TMessageBoxTest, HandlerReceivesEveryBoxAndEmptyHandlerRestoresScreen)
{
    std::vector<TMessageBox::TRequest> seen;
    TMessageBox::SetHandler([&seen](const TMessageBox::TRequest& pRequest) { seen.push_back(pRequest); });
    TMessageBox::Show(
        nullptr, QMessageBox::Critical, QStringLiteral("Senha inválida."), QStringLiteral("Ops! Houve um problema."));
    TMessageBox::Show(nullptr, QMessageBox::Information, QStringLiteral("texto"), QString(), 5000);
    // The handler refers to the local vector, so it must be gone before that vector is.
    TMessageBox::SetHandler({});

    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(seen[0].text, QStringLiteral("Senha inválida."));
    EXPECT_EQ(seen[0].title, QStringLiteral("Ops! Houve um problema."));
    // Without a timeout argument the request carries 0.
    EXPECT_EQ(seen[0].autoCloseMs, 0);
    EXPECT_EQ(seen[1].autoCloseMs, 5000);
}

// A real box on screen closes by itself when asked to; without the timer this
// call would never return.
TEST(TMessageBoxTest, RealBoxClosesByItself)
{
    TMessageBox::Show(
        nullptr, QMessageBox::Critical, QStringLiteral("Este programa ja esta em execusao!"), QString(), 50);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
