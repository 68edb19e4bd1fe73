#include "TStopDeadline.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

std::atomic<bool> gEnabled{false};
std::atomic<bool> gArmed{false};

}  // namespace

void TStopDeadline::Enable()
{
    gEnabled = true;
}

void TStopDeadline::Arm(std::chrono::milliseconds pAfter, int pExitCode) noexcept
{
    if (!gEnabled || gArmed.exchange(true)) {
        return;
    }
    // Everything the thread needs is its own: it may outlive main's return.
    const std::string line = "[ERRO] A parada não terminou em " + std::to_string(pAfter.count())
                             + " ms (banco de dados ou pasta sem resposta): encerrando sem esperar.\n";
    try {
        std::thread([pAfter, pExitCode, line] {
            std::this_thread::sleep_for(pAfter);
            [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
            _exit(pExitCode);
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had: the stop goes on without its deadline, and a
        // later call may try again.
        gArmed = false;
    }
}
