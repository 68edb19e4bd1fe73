/*
 * Checks how the program's exception classes carry a QString message, and how ErrorText() turns a
 * caught exception back into text for display. Three sample messages, one accented, one with an
 * embedded NUL and one with a lone surrogate, run through the tests because they separate the two
 * routes a text can take: the stored QString, or the UTF-8 C string of what(). Table tests keep
 * ready-made exceptions as std::exception_ptr, rethrow each one and compare the text seen by the
 * handler. The last test does the same for plain standard exceptions, which have nothing but
 * what().
 */
#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "auth/EBCryptException.h"
#include "config/TConfigJson.h"
#include "db/EDataSetError.h"
#include "db/EMyDBError.h"
#include "db/TFbClient.h"
#include "link/TLinkConnection.h"
#include "query/EQueryError.h"
#include "query/TResultFile.h"
#include "util/EQuillonError.h"

namespace {

using namespace Qt::Literals::StringLiterals;

// Each accented letter takes two bytes in UTF-8, so a conversion through Latin-1 anywhere on the
// way would change this text.
const QString kAccented = u"Conexão recusada: 'ação' não é válida"_s;
// The QChar(0) has to be joined in as a QString, so the result holds 5 + 1 + 6 = 12 characters and
// the NUL doesn't end it.
const QString kWithNul = u"antes"_s + QChar(0) + u"depois"_s;
// 0xD800 is a high surrogate without its low half. UTF-16 storage can hold it, but UTF-8 has no
// encoding for it, so the conversion has to substitute something.
const QString kLoneSurrogate = u"a"_s + QChar(0xD800) + u"b"_s;

// For a message with neither a NUL nor a lone surrogate the two routes agree, so Message(),
// Text(), ErrorText() and the decoded what() must give the same string. The empty message is
// checked too: what() must then be an empty C string.
TEST(EQuillonErrorTest, KeepsTheMessageAndGivesItsUtf8AsWhat)
{
    const EQuillonError error(kAccented);
    EXPECT_EQ(error.Message(), kAccented);
    EXPECT_EQ(QByteArray(error.what()), kAccented.toUtf8());
    EXPECT_EQ(error.Text(), kAccented);
    EXPECT_EQ(ErrorText(error), kAccented);

    const EQuillonError empty{QString()};
    EXPECT_EQ(empty.Message(), QString());
    EXPECT_EQ(QByteArray(empty.what()), QByteArray());
    EXPECT_EQ(ErrorText(empty), QString());
}

// what() is a C string: its text ends at a NUL and a lone surrogate becomes
// "?", while Message() keeps both.
TEST(EQuillonErrorTest, WhatEndsAtANulAndReplacesALoneSurrogate)
{
    const EQuillonError withNul(kWithNul);
    EXPECT_EQ(withNul.Message(), kWithNul);
    // The size is checked as well as the content: 12 proves that the part after the NUL is still
    // there, while ErrorText() gives only the 5 characters before it.
    EXPECT_EQ(withNul.Message().size(), 12);
    EXPECT_EQ(ErrorText(withNul), u"antes"_s);

    const EQuillonError lone(kLoneSurrogate);
    EXPECT_EQ(lone.Message(), kLoneSurrogate);
    EXPECT_EQ(ErrorText(lone), u"a?b"_s);
}

// The handler names only std::runtime_error, so code that knows nothing of EQuillonError still
// catches it, and ErrorText() must work through that base reference.
TEST(EQuillonErrorTest, IsCaughtAsAStandardException)
{
    try {
        throw EQuillonError(kAccented);
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(ErrorText(error), kAccented);
    }
}

// Every error class is an EQuillonError. The database layer's errors are shown
// whole, a NUL or a lone surrogate included; every other one as its what().
TEST(ErrorTextTest, GivesEachErrorClassItsText)
{
    // An exception_ptr keeps the thrown object with its full class, so unrelated constructors fit
    // in one table and nothing is sliced to a base before the rethrow.
    struct TErrorCase
    {
        const char* name;
        std::exception_ptr error;
        QString expected;
    };
    // The NUL and surrogate rows tell the two kinds of class apart. For the NUL message
    // EMyDBError, EFbError and EDataSetError expect all 12 characters, whereas EBCryptException,
    // EQueryError, EResultFileError and EConfigError expect "antes". An accented row alone would
    // pass for either kind.
    const TErrorCase cases[] = {
        {"EBCryptException", std::make_exception_ptr(EBCryptException(kAccented)), kAccented},
        {"EBCryptException with a NUL", std::make_exception_ptr(EBCryptException(kWithNul)), u"antes"_s},
        {"EMyDBError", std::make_exception_ptr(EMyDBError(kAccented)), kAccented},
        {"EMyDBError with a NUL", std::make_exception_ptr(EMyDBError(kWithNul)), kWithNul},
        {"EMyDBError with a lone surrogate", std::make_exception_ptr(EMyDBError(kLoneSurrogate)), kLoneSurrogate},
        {"EFbError", std::make_exception_ptr(EFbError(kAccented, true, false)), kAccented},
        {"EFbError with a NUL", std::make_exception_ptr(EFbError(kWithNul, false, true)), kWithNul},
        {"EDataSetError", std::make_exception_ptr(EDataSetError(kAccented)), kAccented},
        {"EDataSetError with a NUL", std::make_exception_ptr(EDataSetError(kWithNul)), kWithNul},
        {"EDataSetError with a lone surrogate", std::make_exception_ptr(EDataSetError(kLoneSurrogate)), kLoneSurrogate},
        {"EQueryError", std::make_exception_ptr(EQueryError(kAccented)), kAccented},
        {"EQueryError with a NUL", std::make_exception_ptr(EQueryError(kWithNul)), u"antes"_s},
        {"EQueryError with a lone surrogate", std::make_exception_ptr(EQueryError(kLoneSurrogate)), u"a?b"_s},
        {"EResultFileError", std::make_exception_ptr(EResultFileError(kAccented)), kAccented},
        {"EResultFileError with a NUL", std::make_exception_ptr(EResultFileError(kWithNul)), u"antes"_s},
        {"EConfigError", std::make_exception_ptr(EConfigError(kAccented, 13)), kAccented},
        {"EConfigError with a NUL", std::make_exception_ptr(EConfigError(kWithNul)), u"antes"_s},
        {"ELinkError", std::make_exception_ptr(ELinkError(u"send: Broken pipe"_s)), u"send: Broken pipe"_s},
        {"ELinkError with a lone surrogate", std::make_exception_ptr(ELinkError(kLoneSurrogate)), u"a?b"_s},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            std::rethrow_exception(row.error);
        } catch (const EQuillonError& error) {
            EXPECT_EQ(ErrorText(error), row.expected);
            EXPECT_EQ(error.Text(), row.expected);
            // Seen as a plain std::exception the object must still give its own class's text. An
            // ErrorText() that went by the static type would read what() here and cut the
            // EMyDBError row with a NUL down to "antes".
            const std::exception& plain = error;
            EXPECT_EQ(ErrorText(plain), row.expected);
        } catch (...) {
            // An exception of a class outside the hierarchy lands here as a failure of its own
            // row, named by the trace, and the loop goes on with the next one.
            ADD_FAILURE() << "not an EQuillonError";
        }
    }
}

TEST(ErrorTextTest, ErrorsKeepTheirOwnFields)
{
    const EConfigError config(kAccented, 28);
    EXPECT_EQ(config.Code(), 28);
    EXPECT_EQ(config.Message(), kAccented);
    // The code is optional when an EConfigError is made, and 0 stands for none given.
    EXPECT_EQ(EConfigError(kAccented).Code(), 0);

    // The two flags are passed in the order network error, file not found. Setting one at a time
    // in the two objects shows that they aren't swapped.
    const EFbError network(kAccented, true, false);
    EXPECT_TRUE(network.IsNetworkError());
    EXPECT_FALSE(network.IsFileNotFound());
    const EFbError missing(kAccented, false, true);
    EXPECT_FALSE(missing.IsNetworkError());
    EXPECT_TRUE(missing.IsFileNotFound());
    // EFbError is caught here by its base, so a handler written for EMyDBError also receives the
    // client's errors with their message intact.
    try {
        throw missing;
    } catch (const EMyDBError& error) {
        EXPECT_EQ(error.Message(), kAccented);
    }
}

TEST(ErrorTextTest, ReadsEveryOtherExceptionFromItsUtf8What)
{
    struct TStdCase
    {
        const char* name;
        std::exception_ptr error;
        QString expected;
    };
    // The bytes C3 A3 are the UTF-8 form of "ã", so that row fails if what() is read as Latin-1.
    // The system_error row shows the shape the library builds: the given prefix, a colon and the
    // system's text for the code. The bad_alloc and system_error wordings come from the standard
    // library and the system, not from this program.
    const TStdCase cases[] = {
        {"runtime_error", std::make_exception_ptr(std::runtime_error("falhou")), u"falhou"_s},
        {"UTF-8 bytes", std::make_exception_ptr(std::invalid_argument("n\xC3\xA3o")), u"não"_s},
        {"empty", std::make_exception_ptr(std::logic_error("")), QString()},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), u"std::bad_alloc"_s},
        {"system_error",
         std::make_exception_ptr(
             std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "abrir")),
         u"abrir: No such file or directory"_s},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            std::rethrow_exception(row.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(ErrorText(error), row.expected);
        }
    }
}

}  // namespace
