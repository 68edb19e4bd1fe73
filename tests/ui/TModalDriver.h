#pragma once

#include <functional>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

namespace uitest {

// Drives the next modal dialog from inside its own event loop: pDriver runs
// once the dialog is open. A dialog the driver leaves open is rejected so that
// a failing test cannot hang; a dialog that never opens fails the test.
class TModalDriver final
{
public:
    explicit TModalDriver(std::function<void(QDialog&)> pDriver)
        : driver(std::move(pDriver))
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { Poll(); });
        timer.start();
    }

    ~TModalDriver() { EXPECT_TRUE(ran) << "no modal dialog opened"; }

private:
    void Poll()
    {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) {
            if (deadline.hasExpired()) {
                timer.stop();
            }
            return;
        }
        timer.stop();
        ran = true;
        driver(*dialog);
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the driver left the dialog open";
            dialog->reject();
        }
    }

    std::function<void(QDialog&)> driver;
    QTimer timer;
    QDeadlineTimer deadline{20000};
    bool ran = false;
};

}  // namespace uitest
