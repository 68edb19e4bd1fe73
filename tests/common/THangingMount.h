#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A file system that never answers, as a share whose server hangs: a FUSE
// mount whose daemon never reads its requests, so every operation on it
// (stat, open, readdir) blocks until Abort, which ends the connection: what was
// blocked, and everything after, fails with ENOTCONN, as on a share that went
// away. The mount goes with the object. Mounting needs root (or
// CAP_SYS_ADMIN) and /dev/fuse; Mounted says whether it worked and Why why not.
class THangingMount final
{
public:
    explicit THangingMount(const QString& pFolder)
        : folder(pFolder)
    {
        if (!QDir().mkpath(folder)) {
            why = "cannot make " + folder.toStdString();
            return;
        }
        fuseFd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuseFd < 0) {
            why = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        char options[128];
        std::snprintf(options,
                      sizeof options,
                      "fd=%d,rootmode=40000,user_id=%u,group_id=%u",
                      fuseFd,
                      unsigned(getuid()),
                      unsigned(getgid()));
        if (mount("quillon-hang",
                  QFile::encodeName(folder).constData(),
                  "fuse.quillon-hang",
                  MS_NOSUID | MS_NODEV,
                  options)
            != 0) {
            why = std::string("mount: ") + std::strerror(errno);
            close(fuseFd);
            fuseFd = -1;
            return;
        }
        mounted = true;
    }
    ~THangingMount()
    {
        Abort();
        if (mounted) {
            umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
        }
    }
    THangingMount(const THangingMount&) = delete;
    THangingMount& operator=(const THangingMount&) = delete;

    bool Mounted() const { return mounted; }
    const std::string& Why() const { return why; }

    // Ends the connection; the mount stays, failing every operation.
    void Abort()
    {
        if (fuseFd >= 0) {
            close(fuseFd);
            fuseFd = -1;
        }
    }

private:
    QString folder;
    int fuseFd = -1;
    bool mounted = false;
    std::string why;
};
