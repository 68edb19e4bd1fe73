#include <clocale>
#include <cstdio>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "db/TFirebirdLock.h"

#ifdef QUILLON_TEST_GUI
#include <QApplication>
using TTestApplication = QApplication;
#else
using TTestApplication = QCoreApplication;
#endif

QT_BEGIN_NAMESPACE
void PrintTo(const QString& pValue, std::ostream* pOut)
{
    *pOut << '"' << pValue.toUtf8().toStdString() << '"';
}

void PrintTo(const QByteArray& pValue, std::ostream* pOut)
{
    *pOut << '"';
    for (const char c : pValue) {
        // A negative char would make the shift below index outside kHex. Byte 0xE7 prints as \xE7.
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so printed escapes stay unambiguous.
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            *pOut << c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            *pOut << "\\x" << kHex[u >> 4] << kHex[u & 0xF];
        }
    }
    *pOut << '"';
}

void PrintTo(const QStringList& pValue, std::ostream* pOut)
{
    *pOut << '[';
    for (qsizetype i = 0; i < pValue.size(); ++i) {
        if (i > 0) {
            *pOut << ", ";
        }
        PrintTo(pValue.at(i), pOut);
    }
    *pOut << ']';
}
QT_END_NAMESPACE

int main(int argc, char** argv)
{
    TTestApplication app(argc, argv);
    // The application took the machine's locale; the system's error texts
    // that tests expect are the untranslated ones, whatever its language.
    std::setlocale(LC_MESSAGES, "C");
    // The same lock folder as the program's for the embedded engine: a user
    // outside group firebird cannot use /tmp/firebird, which the packaged
    // server owns. The engine reads the variable once, before the first test.
    QString lockError;
    TFirebirdLock::Arrange(lockError);
    if (!lockError.isEmpty()) {
        std::fprintf(stderr, "[AVISO] Pasta de travas do Firebird: %s\n", lockError.toLocal8Bit().constData());
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
