/*
 * Delivers blocked signals through a descriptor that Qt's event loop watches. Block has to run
 * first; the constructor then opens a signalfd for its set, and the notifier calls Drain, which
 * hands each signal number read to onSignal. A signal that arrives before the event loop runs
 * stays pending and is read once it does.
 */
#include "TSignalWatcher.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <QSocketNotifier>

#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t SetOf(std::initializer_list<int> pSignals)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : pSignals) {
        sigaddset(&set, number);
    }
    return set;
}

}  // namespace

void TSignalWatcher::Block(std::initializer_list<int> pSignals)
{
    const sigset_t set = SetOf(pSignals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TSignalWatcher::TSignalWatcher(std::initializer_list<int> pSignals, std::function<void(int)> pOnSignal)
    : onSignal(std::move(pOnSignal))
{
    const sigset_t set = SetOf(pSignals);
    fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    }
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { Drain(); });
}

TSignalWatcher::~TSignalWatcher()
{
    // The notifier must go before the descriptor it watches is closed.
    notifier.reset();
    ::close(fd);
}

void TSignalWatcher::Drain()
{
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so read fails once nothing is pending and the loop ends.
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        onSignal(static_cast<int>(info.ssi_signo));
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
    default:
        return "?";
    }
}
