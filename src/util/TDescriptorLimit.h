#pragma once

#include <QString>

// The process's open file descriptors against its soft limit
// (RLIMIT_NOFILE). Any thread; reading never changes anything.
class TDescriptorLimit final
{
public:
    TDescriptorLimit() = delete;

    // Raises the soft limit to the hard one, so that connections are refused
    // by the server's own limit long before the system's. False with the
    // system's reason in pError.
    static bool RaiseSoftToHard(QString& pError);
    // The soft limit; -1 when there is none.
    static long SoftLimit();
    // How many more descriptors the process may open now; -1 when that cannot
    // be known (no limit, or no way to count the open ones). None left reads 0.
    static long FreeCount();
};
