#pragma once

// The real quillon program for the benchmarks that measure it from outside:
// a folder on tmpfs holding a copy of it, the demonstration database and
// configuration (with an administrator password, so the window asks for
// none), and figures of its process read from /proc.
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace benchprogram {

inline void Check(bool pOk, const char* pWhat)
{
    if (!pOk) {
        std::fprintf(stderr, "benchmark: %s\n", pWhat);
        std::exit(1);
    }
}

// A socket connected to 127.0.0.1:pPort without Nagle's delay, or -1.
inline int ConnectTo(quint16 pPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// User and system CPU time of a process, in clock ticks.
inline qint64 ProcessCpuTicks(qint64 pPid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pPid));
    Check(stat.open(QIODevice::ReadOnly), "no /proc/<pid>/stat");
    const QByteArray line = stat.readAll();
    // The fields after the command's closing parenthesis: state is field 3,
    // utime 14, stime 15.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.at(11).toLongLong() + fields.at(12).toLongLong();
}

// A field of /proc/<pid>/status, in its unit (kB for the memory sizes).
inline long ProcessStatus(qint64 pPid, const QByteArray& pField)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pPid));
    Check(file.open(QIODevice::ReadOnly), "no /proc/<pid>/status");
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(pField + ':')) {
            return line.mid(pField.size() + 1).trimmed().split(' ').first().toLong();
        }
    }
    Check(false, "no such field in /proc/<pid>/status");
    return -1;
}

class TProgramFolder
{
public:
    // pBin: the folder of quillon, quillon-demo and quillon-passwd.
    TProgramFolder(const QString& pBin, quint16 pPort, int pMaxConnections = 256)
        : folder(QStringLiteral("/dev/shm/quillon-bench-XXXXXX"))
        , port(pPort)
    {
        Check(folder.isValid(), "no folder on /dev/shm");
        Check(QFile::copy(pBin + QStringLiteral("/quillon"), folder.filePath(QStringLiteral("quillon"))),
              "cannot copy quillon");
        QProcess demo;
        demo.start(pBin + QStringLiteral("/quillon-demo"),
                   {QStringLiteral("--dir"), folder.path(), QStringLiteral("--port"), QString::number(port)});
        Check(demo.waitForFinished(120000) && demo.exitCode() == 0, "quillon-demo failed");
        if (pMaxConnections != 256) {
            QFile config(folder.filePath(QStringLiteral("quillon.json")));
            Check(config.open(QIODevice::ReadOnly), "no quillon.json");
            QJsonObject values = QJsonDocument::fromJson(config.readAll()).object();
            config.close();
            QJsonObject server = values.value(QStringLiteral("tcpServer")).toObject();
            server.insert(QStringLiteral("maxConnections"), pMaxConnections);
            values.insert(QStringLiteral("tcpServer"), server);
            Check(config.open(QIODevice::WriteOnly | QIODevice::Truncate)
                      && config.write(QJsonDocument(values).toJson()) > 0,
                  "cannot write quillon.json");
        }
        QProcess passwd;
        passwd.start(pBin + QStringLiteral("/quillon-passwd"), {folder.filePath(QStringLiteral("quillon.json"))});
        passwd.write("bench-program-1\n");
        passwd.closeWriteChannel();
        Check(passwd.waitForFinished(60000) && passwd.exitCode() == 0, "quillon-passwd failed");
    }

    QString Path() const { return folder.path(); }
    QString Results() const { return folder.filePath(QStringLiteral("resultados")); }
    quint16 Port() const { return port; }

private:
    QTemporaryDir folder;
    quint16 port;
};

}  // namespace benchprogram
