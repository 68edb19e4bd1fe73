/*
 * Reads and raises the process's descriptor limit with getrlimit and setrlimit, and counts the
 * open descriptors by listing /proc/self/fd, so that FreeCount can subtract them from SoftLimit.
 */
#include "util/TDescriptorLimit.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/resource.h>

bool TDescriptorLimit::RaiseSoftToHard(QString& pError)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        pError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (limit.rlim_cur == limit.rlim_max) {
        return true;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        pError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

long TDescriptorLimit::SoftLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    return static_cast<long>(limit.rlim_cur);
}

long TDescriptorLimit::FreeCount()
{
    const long soft = SoftLimit();
    if (soft < 0) {
        return -1;
    }
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        // Not even the descriptor to count with is left.
        return errno == EMFILE || errno == ENFILE ? 0 : -1;
    }
    long open = 0;
    while (const dirent* entry = readdir(folder)) {
        // Skips "." and ".."; each remaining entry is one open descriptor.
        if (entry->d_name[0] != '.') {
            ++open;
        }
    }
    closedir(folder);
    // The folder's own descriptor was counted and is closed again.
    --open;
    // With a soft limit of 1024 and 11 entries listed, 10 stay open and 1014 are left. A limit
    // lowered below the open count gives 0.
    return soft > open ? soft - open : 0;
}
