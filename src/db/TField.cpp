/*
 * Converts stored values to the type a caller asks for. The readers of TField take the value and
 * the field name from the dataset at the moment of the call and pass them to the static
 * converters, which branch on the type held in the QVariant. An invalid QVariant stands for null
 * and gives a neutral result; a value that does not fit ends in Invalid(), which throws. Dates,
 * texts and day numbers are turned into each other by the helpers at the top, which build their
 * results with WallClock() and so stay in UTC.
 */
#include "TField.h"

#include <cmath>
#include <limits>

#include <QByteArray>
#include <QDate>
#include <QRegularExpression>
#include <QTime>

#include "db/EDataSetError.h"
#include "db/TDataSet.h"
#include "util/TTextCodec.h"

namespace {

constexpr qint64 kMsecsPerDay = 24LL * 60 * 60 * 1000;
const QDate kZeroDate(1899, 12, 30);

// Database dates and times are wall-clock values: held in UTC, where every
// date and time exists once, so that no zone's offsets or gaps shift them.
QDateTime WallClock(QDate pDate, QTime pTime)
{
    return QDateTime(pDate, pTime, Qt::UTC);
}

// Bool is not in the list, so the converters test for it separately.
bool IsIntegral(const QVariant& pValue)
{
    switch (pValue.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Char:
        return true;
    default:
        return false;
    }
}

bool IsFloating(const QVariant& pValue)
{
    return pValue.typeId() == QMetaType::Double || pValue.typeId() == QMetaType::Float;
}

bool IsTemporal(const QVariant& pValue)
{
    return pValue.typeId() == QMetaType::QDate || pValue.typeId() == QMetaType::QTime
           || pValue.typeId() == QMetaType::QDateTime;
}

[[noreturn]] void Invalid(const QVariant& pValue, const QString& pFieldName, const QString& pKind)
{
    throw EDataSetError(QStringLiteral("'%1' não é um valor %2 válido para o campo %3")
                            .arg(TField::ToString(pValue), pKind, pFieldName));
}

// Tries the text as written, then with commas turned into points: "12,5" gives 12.5 and "1,234"
// gives 1.234, not 1234. A text with both signs fails, since "1.234,5" becomes "1.234.5". The
// caller must check pOk before using the result.
double ParseFloat(const QString& pText, bool* pOk)
{
    const QString text = pText.trimmed();
    double value = text.toDouble(pOk);
    if (!*pOk) {
        QString comma = text;
        value = comma.replace(u',', u'.').toDouble(pOk);
    }
    return value;
}

QTime ParseTime(const QString& pText)
{
    static const QString kFormats[] = {
        QStringLiteral("HH:mm:ss.zzz"),
        QStringLiteral("HH:mm:ss"),
        QStringLiteral("HH:mm"),
    };
    for (const QString& format : kFormats) {
        const QTime value = QTime::fromString(pText, format);
        if (value.isValid()) {
            return value;
        }
    }
    // An invalid QTime tells the caller that no format matched the whole text.
    return {};
}

QDate ParseDate(const QString& pText)
{
    static const QString kFormats[] = {
        QStringLiteral("dd/MM/yyyy"),
        QStringLiteral("yyyy-MM-dd"),
    };
    for (const QString& format : kFormats) {
        const QDate value = QDate::fromString(pText, format);
        if (value.isValid()) {
            return value;
        }
    }
    return {};
}

// Date and time are parsed apart: a text such as "04/11/2018 00:30" names a
// stored wall-clock value even where the local zone skipped that hour.
QDateTime ParseDateTime(const QString& pText)
{
    const QString text = pText.trimmed();
    // For "04/11/2018 00:30" the cut is at 10: the first ten characters are the date, and the time
    // starts at 11, after the separator.
    const qsizetype cut = text.indexOf(QRegularExpression(QStringLiteral("[ T]")));
    if (cut < 0) {
        const QDate date = ParseDate(text);
        if (date.isValid()) {
            return WallClock(date, QTime(0, 0));
        }
        // A text that is not a date may be a time alone, which is placed on day zero: "08:30"
        // gives 30/12/1899 08:30.
        const QTime time = ParseTime(text);
        return time.isValid() ? WallClock(kZeroDate, time) : QDateTime();
    }
    const QDate date = ParseDate(text.left(cut));
    const QTime time = ParseTime(text.mid(cut + 1));
    return date.isValid() && time.isValid() ? WallClock(date, time) : QDateTime();
}

// Day numbers count from 30/12/1899; the fraction is the time of day, also
// before that date (-1.25 is 29/12/1899 06:00).
double ToDays(const QDateTime& pValue)
{
    const auto days = static_cast<double>(kZeroDate.daysTo(pValue.date()));
    const double fraction = static_cast<double>(pValue.time().msecsSinceStartOfDay()) / kMsecsPerDay;
    // The time of day moves the number away from zero: 29/12/1899 06:00 has days = -1 and fraction
    // = 0.25, hence -1.25. With a plain sum it would be -0.75.
    return days < 0 ? days - fraction : days + fraction;
}

QDateTime FromDays(double pDays)
{
    // Truncation goes toward zero, to match ToDays(): -1.25 splits into day -1 and 0.25 of a day,
    // which is 21600000 ms or 06:00. Both 0.25 and -0.25 therefore give 30/12/1899 06:00.
    const double days = std::trunc(pDays);
    const qint64 msecs = std::llround(std::fabs(pDays - days) * kMsecsPerDay);
    // The milliseconds are added to midnight instead of building a QTime, because rounding can
    // give a full 86400000, which no QTime can hold; the sum then moves on to the next midnight.
    return WallClock(kZeroDate.addDays(static_cast<qint64>(days)), QTime(0, 0)).addMSecs(msecs);
}

}  // namespace

TField::TField(const TDataSet& pDataSet, int pIndex)
    : dataSet(&pDataSet)
    , index(pIndex)
{}

const QString& TField::FieldName() const
{
    return dataSet->FieldDefs().at(index).name;
}

TFieldType TField::DataType() const
{
    return dataSet->FieldDefs().at(index).type;
}

int TField::Size() const
{
    return dataSet->FieldDefs().at(index).size;
}

QVariant TField::Value() const
{
    return dataSet->Value(index);
}

bool TField::IsNull() const
{
    // Null is an invalid QVariant; a stored 0 or empty text is not null.
    return !Value().isValid();
}

int TField::AsInteger() const
{
    // Read in 64 bits first, so that a value such as 3000000000 throws here instead of wrapping
    // into a wrong int.
    const qint64 value = ToLargeInt(Value(), FieldName());
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw EDataSetError(QStringLiteral("O valor %1 do campo %2 não cabe num inteiro").arg(value).arg(FieldName()));
    }
    return static_cast<int>(value);
}

qint64 TField::AsLargeInt() const
{
    return ToLargeInt(Value(), FieldName());
}

double TField::AsFloat() const
{
    return ToFloat(Value(), FieldName());
}

bool TField::AsBoolean() const
{
    return ToBoolean(Value(), FieldName());
}

QString TField::AsString() const
{
    return ToString(Value());
}

QDateTime TField::AsDateTime() const
{
    return ToDateTime(Value(), FieldName());
}

QDateTime TField::ZeroDateTime()
{
    return WallClock(kZeroDate, QTime(0, 0));
}

qint64 TField::ToLargeInt(const QVariant& pValue, const QString& pFieldName)
{
    if (!pValue.isValid()) {
        return 0;
    }
    // Unsigned 64-bit values are taken before the general integer branch, where one above the
    // qint64 maximum would turn negative.
    if (pValue.typeId() == QMetaType::ULongLong || pValue.typeId() == QMetaType::ULong) {
        if (pValue.toULongLong() > static_cast<quint64>(std::numeric_limits<qint64>::max())) {
            Invalid(pValue, pFieldName, QStringLiteral("inteiro"));
        }
        return static_cast<qint64>(pValue.toULongLong());
    }
    if (IsIntegral(pValue)) {
        return pValue.toLongLong();
    }
    if (pValue.typeId() == QMetaType::Bool) {
        return pValue.toBool() ? 1 : 0;
    }
    if (IsFloating(pValue)) {
        // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The range is checked before
        // the cast, because casting a double that qint64 cannot hold is undefined.
        const double value = std::round(pValue.toDouble());
        // 2^63 is the first double beyond the range of qint64.
        if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
            Invalid(pValue, pFieldName, QStringLiteral("inteiro"));
        }
        return static_cast<qint64>(value);
    }
    if (pValue.typeId() == QMetaType::QString || pValue.typeId() == QMetaType::QByteArray) {
        bool ok = false;
        // The trimmed text must be a whole number: "12" is read, while "12,5" and an empty text
        // throw, although null gives 0.
        const qint64 value = ToString(pValue).trimmed().toLongLong(&ok);
        if (!ok) {
            Invalid(pValue, pFieldName, QStringLiteral("inteiro"));
        }
        return value;
    }
    // Dates and times end here; unlike ToFloat(), this conversion gives them no day number.
    Invalid(pValue, pFieldName, QStringLiteral("inteiro"));
}

double TField::ToFloat(const QVariant& pValue, const QString& pFieldName)
{
    if (!pValue.isValid()) {
        return 0;
    }
    if (IsIntegral(pValue) || IsFloating(pValue)) {
        // A double holds integers exactly up to 2^53; larger ones may lose their last digits.
        return pValue.toDouble();
    }
    if (pValue.typeId() == QMetaType::Bool) {
        return pValue.toBool() ? 1 : 0;
    }
    // Gives the day number: 01/01/1900 12:00 is 2.5, and a time of 06:00 alone is 0.25.
    if (IsTemporal(pValue)) {
        return ToDays(ToDateTime(pValue, pFieldName));
    }
    if (pValue.typeId() == QMetaType::QString || pValue.typeId() == QMetaType::QByteArray) {
        bool ok = false;
        const double value = ParseFloat(ToString(pValue), &ok);
        if (!ok) {
            Invalid(pValue, pFieldName, QStringLiteral("numérico"));
        }
        return value;
    }
    Invalid(pValue, pFieldName, QStringLiteral("numérico"));
}

bool TField::ToBoolean(const QVariant& pValue, const QString& pFieldName)
{
    if (!pValue.isValid()) {
        return false;
    }
    if (pValue.typeId() == QMetaType::Bool) {
        return pValue.toBool();
    }
    if (IsIntegral(pValue)) {
        return pValue.toLongLong() != 0;
    }
    // Accepts "true", "false", "1" and "0", with the words in either case. Other texts throw, and
    // so do floating-point values and byte arrays, which the numeric conversions accept.
    if (pValue.typeId() == QMetaType::QString) {
        const QString text = pValue.toString().trimmed();
        if (text.compare(u"true", Qt::CaseInsensitive) == 0 || text == u"1") {
            return true;
        }
        if (text.compare(u"false", Qt::CaseInsensitive) == 0 || text == u"0") {
            return false;
        }
    }
    Invalid(pValue, pFieldName, QStringLiteral("lógico"));
}

// Has no branch that calls Invalid(), since Invalid() itself uses this text in its message.
QString TField::ToString(const QVariant& pValue)
{
    if (!pValue.isValid()) {
        return {};
    }
    switch (pValue.typeId()) {
    case QMetaType::QString:
        return pValue.toString();
    case QMetaType::QByteArray:
        return TTextCodec::DecodeAnsi(pValue.toByteArray());
    case QMetaType::Double:
    case QMetaType::Float:
        // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 shows as 0.3. The 'g'
        // format changes to an exponent for large values, so 1e15 becomes "1e+15".
        return QString::number(pValue.toDouble(), 'g', 15);
    case QMetaType::Bool:
        return pValue.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::QDate:
        return pValue.toDate().toString(QStringLiteral("dd/MM/yyyy"));
    case QMetaType::QTime:
        // Milliseconds are left out, here and in the date-time text below.
        return pValue.toTime().toString(QStringLiteral("HH:mm:ss"));
    case QMetaType::QDateTime: {
        // As the date and time text of the operator's locale: no time at midnight.
        const QDateTime value = pValue.toDateTime();
        // Exact midnight is tested, so half a second past it still shows the time, as 00:00:00.
        if (value.time() == QTime(0, 0)) {
            return value.date().toString(QStringLiteral("dd/MM/yyyy"));
        }
        return value.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    }
    default:
        return pValue.toString();
    }
}

QDateTime TField::ToDateTime(const QVariant& pValue, const QString& pFieldName)
{
    if (!pValue.isValid()) {
        return ZeroDateTime();
    }
    switch (pValue.typeId()) {
    case QMetaType::QDateTime: {
        // A local date-time in a daylight-saving gap is invalid but keeps its date and time.
        const QDateTime value = pValue.toDateTime();
        // The clock reading is kept and relabelled as UTC, not converted: 10:00 in a local zone
        // stays 10:00.
        return WallClock(value.date(), value.time());
    }
    case QMetaType::QDate:
        return WallClock(pValue.toDate(), QTime(0, 0));
    case QMetaType::QTime:
        return WallClock(kZeroDate, pValue.toTime());
    case QMetaType::QString: {
        const QDateTime value = ParseDateTime(pValue.toString());
        if (!value.isValid()) {
            Invalid(pValue, pFieldName, QStringLiteral("de data e hora"));
        }
        return value;
    }
    default:
        break;
    }
    if (IsIntegral(pValue) || IsFloating(pValue)) {
        const double days = pValue.toDouble();
        // Numbers are read as day numbers. The limit reaches about 8200 years to either side of
        // 1899; larger values, NaN and infinity go on to Invalid().
        if (std::isfinite(days) && std::fabs(days) < 3.0e6) {
            return FromDays(days);
        }
    }
    Invalid(pValue, pFieldName, QStringLiteral("de data e hora"));
}
