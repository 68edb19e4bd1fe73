#pragma once

#include <QByteArray>
#include <QString>

#include <firebird/Interface.h>
#include <locale.h>

#include "db/EMyDBError.h"

// A failure reported by the Firebird client library: its readable text and what
// the layer decides from its status codes.
class EFbError final : public EMyDBError
{
public:
    EFbError(const QString& pMessage, bool pNetwork, bool pFileNotFound)
        : EMyDBError(pMessage)
        , network(pNetwork)
        , fileNotFound(pFileNotFound)
    {}

    // The connection to the server is gone (network error, read or write error
    // on the connection, lost connection, shutdown).
    bool IsNetworkError() const { return network; }
    // The database file does not exist.
    bool IsFileNotFound() const { return fileNotFound; }

private:
    bool network;
    bool fileNotFound;
};

// Status wrapper for the client library's C++ interface that throws EFbError.
class TFbStatus final : public Firebird::BaseStatusWrapper<TFbStatus>
{
public:
    TFbStatus();
    ~TFbStatus();
    TFbStatus(const TFbStatus&) = delete;
    TFbStatus& operator=(const TFbStatus&) = delete;

    static void checkException(TFbStatus* pStatus);
};

// Access to the client library shared by the layer.
class TFbClient final
{
public:
    TFbClient() = delete;

    static Firebird::IMaster* Master();
    static Firebird::IUtil* Util();

    // The messages of a status vector, one per line.
    static QString StatusText(Firebird::IStatus* pStatus);
    static EFbError ToError(Firebird::IStatus* pStatus);

    static bool IsNetworkStatus(const intptr_t* pErrors);
    static bool IsFileNotFoundStatus(const intptr_t* pErrors);

    // Bytes for the client library's texts that are not data: file names, user
    // names, passwords (sent with isc_dpb_utf8_filename).
    static QByteArray Utf8(const QString& pText) { return pText.toUtf8(); }

    // Held around every call that names a database file (attach, create). The
    // client library and the embedded engine convert file names between UTF-8
    // and the character set of the calling thread's locale, which each of them
    // takes once, at its first conversion: under an ASCII locale (C, POSIX) an
    // accented name fails as "Invalid connection string". File names here are
    // UTF-8 whatever the locale (as Qt writes them), so while this lives the
    // thread's character set is UTF-8. Other threads and the process's locale
    // are untouched.
    class TUtf8FileNames final
    {
    public:
        TUtf8FileNames();
        ~TUtf8FileNames();
        TUtf8FileNames(const TUtf8FileNames&) = delete;
        TUtf8FileNames& operator=(const TUtf8FileNames&) = delete;

    private:
        locale_t previous = nullptr;
    };
};
