#pragma once

#include <QString>

#include <termios.h>

#include "config/TLinkSettings.h"
#include "link/TLinkRunner.h"

// A serial line to an analyzer: the device opened raw (no echo, no line
// discipline, the configured speed and framing, CLOCAL and CREAD, never the
// controlling terminal), locked against a second program (flock, and the UUCP
// lock file LCK..<name> with the pid as ten ASCII digits in the lock folder
// when it is writable), and served as one connection while it is open.
class TSerialPort final
{
public:
    // One attempt for TLinkRunner: the open line, or an empty context with
    // the reason in words ("dispositivo não encontrado", "sem permissão (o
    // usuário não está no grupo dialout)").
    static TLinkRunner::TOpened Open(const TLinkSettings& pSettings, QString& pReason);

    // The reason, in words, of a failed open of a device.
    static QString ReasonOf(int pErrno);
    // "LCK..ttyUSB0" for /dev/ttyUSB0 (links followed; "/" of a deeper name,
    // /dev/pts/3, becomes "_").
    static QString LockFileName(const QString& pDevice);
    // Where the UUCP lock files go: /run/lock, or another folder for tests.
    static QString LockFolder();
    static void SetLockFolder(const QString& pFolder);

    // The termios speed of a standard rate; 0 when it is not one.
    static unsigned SpeedOf(int pBaudRate);
    // pTermios made raw with the speed, framing and flow control of
    // pSettings; false when the speed is not a standard one.
    static bool ApplySettings(const TLinkSettings& pSettings, termios& pTermios);
};
