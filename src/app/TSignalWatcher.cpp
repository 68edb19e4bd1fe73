#include "TSignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int pSignal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(pSignal);
    // A full pipe means watchedSignals are already waiting: this one adds nothing.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
    errno = saved;
}

}  // namespace

TSignalWatcher::TSignalWatcher(std::initializer_list<int> pSignals, std::function<void(int)> pOnSignal)
    : onSignal(std::move(pOnSignal))
    , watchedSignals(pSignals)
{
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { Drain(); });
    for (const int number : watchedSignals) {
        struct sigaction action{};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
}

TSignalWatcher::~TSignalWatcher()
{
    for (const int number : watchedSignals) {
        ::signal(number, SIG_DFL);
    }
}

void TSignalWatcher::Drain()
{
    unsigned char numbers[16];
    ssize_t count = 0;
    while ((count = ::read(signalPipe[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            onSignal(numbers[i]);
        }
    }
}

const char* TSignalWatcher::Name(int pSignal)
{
    switch (pSignal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return "?";
    }
}
