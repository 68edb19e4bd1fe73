#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "util/EQuillonError.h"

namespace {

using namespace Qt::Literals::StringLiterals;

const QString kAccented = u"Conexão recusada: 'ação' não é válida"_s;
const QString kWithNul = u"antes"_s + QChar(0) + u"depois"_s;
const QString kLoneSurrogate = u"a"_s + QChar(0xD800) + u"b"_s;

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
    EXPECT_EQ(withNul.Message().size(), 12);
    EXPECT_EQ(ErrorText(withNul), u"antes"_s);

    const EQuillonError lone(kLoneSurrogate);
    EXPECT_EQ(lone.Message(), kLoneSurrogate);
    EXPECT_EQ(ErrorText(lone), u"a?b"_s);
}

TEST(EQuillonErrorTest, IsCaughtAsAStandardException)
{
    try {
        throw EQuillonError(kAccented);
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(ErrorText(error), kAccented);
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
