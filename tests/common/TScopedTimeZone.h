#pragma once

#include <ctime>

#include <QByteArray>
#include <QtGlobal>

// Switches the process's local time zone (TZ) for one test and restores it.
class TScopedTimeZone final
{
public:
    explicit TScopedTimeZone(const char* pZone)
        : hadZone(qEnvironmentVariableIsSet("TZ"))
        , previous(qgetenv("TZ"))
    {
        qputenv("TZ", pZone);
        tzset();
    }
    ~TScopedTimeZone()
    {
        if (hadZone) {
            qputenv("TZ", previous);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }
    TScopedTimeZone(const TScopedTimeZone&) = delete;
    TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

private:
    bool hadZone;
    QByteArray previous;
};
