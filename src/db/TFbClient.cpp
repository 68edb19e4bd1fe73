#include "TFbClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <langinfo.h>
#include <strings.h>

#include "util/TTextCodec.h"

namespace {

// Codes after which the attachment cannot be used any more.
bool IsNetworkCode(intptr_t pCode)
{
    switch (pCode) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_att_shutdown:
        return true;
    default:
        return false;
    }
}

bool IsUtf8(const char* pCodeSet)
{
    return pCodeSet && (strcasecmp(pCodeSet, "UTF-8") == 0 || strcasecmp(pCodeSet, "UTF8") == 0);
}

// The process's locale with a UTF-8 character type; kept for the whole run.
locale_t Utf8Locale()
{
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            const locale_t base = duplocale(LC_GLOBAL_LOCALE);
            if (base == nullptr) {
                return locale_t(nullptr);
            }
            if (const locale_t utf8 = newlocale(LC_CTYPE_MASK, name, base)) {
                return utf8;
            }
            freelocale(base);
        }
        return locale_t(nullptr);
    }();
    return locale;
}

}  // namespace

TFbClient::TUtf8FileNames::TUtf8FileNames()
{
    if (IsUtf8(nl_langinfo(CODESET))) {
        return;
    }
    if (const locale_t utf8 = Utf8Locale()) {
        previous = uselocale(utf8);
    }
}

TFbClient::TUtf8FileNames::~TUtf8FileNames()
{
    if (previous) {
        uselocale(previous);
    }
}

TFbStatus::TFbStatus()
    : BaseStatusWrapper<TFbStatus>(TFbClient::Master()->getStatus())
{}

TFbStatus::~TFbStatus()
{
    dispose();
}

void TFbStatus::checkException(TFbStatus* pStatus)
{
    if (pStatus->dirty && (pStatus->getState() & Firebird::IStatus::STATE_ERRORS)) {
        EFbError error = TFbClient::ToError(pStatus->status);
        pStatus->clearException();
        throw error;
    }
}

Firebird::IMaster* TFbClient::Master()
{
    static Firebird::IMaster* const master = Firebird::fb_get_master_interface();
    return master;
}

Firebird::IUtil* TFbClient::Util()
{
    static Firebird::IUtil* const util = Master()->getUtilInterface();
    return util;
}

// The texts inside a status vector come in the character set of their source:
// values and names from a statement in the connection's (WIN1252), file names
// and system messages in the system's (UTF-8 here; a Windows server's code page).
// Each text is made UTF-8 on its own before the messages are put together; one
// that is not valid UTF-8 is WIN1252.
QString TFbClient::StatusText(Firebird::IStatus* pStatus)
{
    std::vector<QByteArray> texts;
    std::vector<intptr_t> recoded;
    const auto addText = [&](const char* pText, size_t pLength) {
        const QByteArray bytes(pText, static_cast<qsizetype>(pLength));
        QString text;
        QString error;
        texts.push_back(TTextCodec::DecodeUtf8(bytes, text, error) ? bytes : TTextCodec::DecodeAnsi(bytes).toUtf8());
        recoded.push_back(reinterpret_cast<intptr_t>(texts.back().constData()));
    };
    const intptr_t* errors = pStatus->getErrors();
    size_t count = 0;
    for (const intptr_t* item = errors; item && *item != isc_arg_end; item += item[0] == isc_arg_cstring ? 3 : 2) {
        ++count;
    }
    texts.reserve(count);
    for (const intptr_t* item = errors; item && *item != isc_arg_end;) {
        const intptr_t kind = item[0];
        if (kind == isc_arg_cstring) {
            recoded.push_back(isc_arg_string);
            addText(reinterpret_cast<const char*>(item[2]), static_cast<size_t>(item[1]));
            item += 3;
            continue;
        }
        recoded.push_back(kind);
        if ((kind == isc_arg_string || kind == isc_arg_interpreted || kind == isc_arg_sql_state) && item[1] != 0) {
            const char* text = reinterpret_cast<const char*>(item[1]);
            addText(text, std::strlen(text));
        } else {
            recoded.push_back(item[1]);
        }
        item += 2;
    }
    recoded.push_back(isc_arg_end);

    Firebird::IStatus* status = Master()->getStatus();
    status->setErrors(recoded.data());
    char buffer[4096];
    const unsigned length = Util()->formatStatus(buffer, sizeof(buffer), status);
    status->dispose();
    return QString::fromUtf8(buffer, static_cast<qsizetype>(std::min<size_t>(length, sizeof(buffer)))).trimmed();
}

EFbError TFbClient::ToError(Firebird::IStatus* pStatus)
{
    const intptr_t* errors = pStatus->getErrors();
    return EFbError(StatusText(pStatus), IsNetworkStatus(errors), IsFileNotFoundStatus(errors));
}

bool TFbClient::IsNetworkStatus(const intptr_t* pErrors)
{
    for (const intptr_t* item = pErrors; item && *item != isc_arg_end;) {
        const intptr_t kind = item[0];
        if (kind == isc_arg_gds && IsNetworkCode(item[1])) {
            return true;
        }
        item += kind == isc_arg_cstring ? 3 : 2;
    }
    return false;
}

bool TFbClient::IsFileNotFoundStatus(const intptr_t* pErrors)
{
    // An open error of the database file whose system reason is "no such file":
    // an errno from this machine's engine, the text of that errno from a server
    // (the remote protocol sends it interpreted), or a Windows server's code.
    bool ioError = false;
    bool openError = false;
    bool noSuchFile = false;
    const char* const noSuchFileText = std::strerror(ENOENT);
    for (const intptr_t* item = pErrors; item && *item != isc_arg_end;) {
        const intptr_t kind = item[0];
        const intptr_t value = item[1];
        if (kind == isc_arg_gds) {
            ioError = ioError || value == isc_io_error;
            openError = openError || value == isc_io_open_err;
        } else if (kind == isc_arg_unix) {
            noSuchFile = noSuchFile || value == ENOENT;
        } else if (kind == isc_arg_win32) {
            noSuchFile = noSuchFile || value == 2 || value == 3;  // file or path not found
        } else if (kind == isc_arg_interpreted) {
            const char* text = reinterpret_cast<const char*>(value);
            noSuchFile = noSuchFile || (text && std::strcmp(text, noSuchFileText) == 0)
                         || (text && std::strcmp(text, "No such file or directory") == 0);
        }
        item += kind == isc_arg_cstring ? 3 : 2;
    }
    return ioError && openError && noSuchFile;
}
