/*
 * Runs one SQL statement through the Firebird client interfaces and turns its raw row buffer into
 * Qt values. Open and ExecSQL both start with Prepare, which closes the previous statement,
 * prepares the text, lets Describe record the column layout and lets PrepareInput build the
 * parameter message. Each fetch overwrites the one output buffer, so Value sees the current row
 * only, at the offsets Describe stored. Blob contents are not in that buffer: they are read from
 * the server when Value is called, which needs the same transaction and connection.
 */
#include "TMyQuery.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "db/TFbClient.h"
#include "db/TFbTransaction.h"
#include "db/TMyDB.h"
#include "util/TTextCodec.h"

namespace {

constexpr unsigned kSqlDialect = 3;
constexpr unsigned kCharSetNone = 0;
constexpr unsigned kCharSetOctets = 1;
constexpr unsigned kCharSetUnicodeFss = 3;
constexpr unsigned kCharSetUtf8 = 4;

// Column lengths in the metadata are in bytes. This is the widest a character can be in the set,
// so that Describe can turn them into characters; a set without a case counts as one byte.
unsigned BytesPerChar(unsigned pCharSet)
{
    switch (pCharSet) {
    case kCharSetUnicodeFss:
        return 3;
    case kCharSetUtf8:
        return 4;
    default:
        return 1;
    }
}

// ISC_DATE counts days from 17 November 1858, the Julian day 2400001.
QDate DecodeDate(ISC_DATE pDate)
{
    // Dates before 1858 are negative counts, so the value is widened as a signed number before the
    // shift.
    return QDate::fromJulianDay(static_cast<qint64>(pDate) + 2400001);
}

// ISC_TIME counts units of 100 microseconds from midnight.
QTime DecodeTime(ISC_TIME pTime)
{
    // The division drops the tenths of a millisecond: 123456789 units become 12345678 ms, which is
    // 03:25:45.678.
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(pTime / 10));
}

// Copies the bytes out instead of casting the pointer, since the row buffer is a plain byte array
// and a cast would break the aliasing rules. T must have the size of the stored column type.
template <typename T>
T ReadAt(const unsigned char* pData)
{
    T value;
    std::memcpy(&value, pData, sizeof(T));
    return value;
}

// A negative power of ten is inexact in binary; dividing by the exact positive
// power gives the double nearest the decimal (3 at scale -1 reads as 0.3, not
// 0.30000000000000004).
QVariant Scaled(qint64 pValue, int pScale)
{
    if (pScale == 0) {
        return QVariant(static_cast<qlonglong>(pValue));
    }
    if (pScale < 0) {
        return static_cast<double>(pValue) / std::pow(10.0, -pScale);
    }
    return static_cast<double>(pValue) * std::pow(10.0, pScale);
}

// Expects the type code with its nullable bit already cleared. NUMERIC and DECIMAL columns arrive
// as integers with a negative scale, so a scale other than 0 is what separates ftBCD from the
// integer types. A type without a case becomes ftUnknown, and Value gives an invalid QVariant for
// it.
TFieldType FieldType(unsigned pType, int pSubType, int pScale, unsigned pCharSet)
{
    switch (pType) {
    case SQL_TEXT:
    case SQL_VARYING:
        return pCharSet == kCharSetUtf8 || pCharSet == kCharSetUnicodeFss ? ftWideString : ftString;
    case SQL_SHORT:
        return pScale == 0 ? ftSmallint : ftBCD;
    case SQL_LONG:
        return pScale == 0 ? ftInteger : ftBCD;
    case SQL_INT64:
        return pScale == 0 ? ftLargeint : ftBCD;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return ftFloat;
    case SQL_TYPE_DATE:
        return ftDate;
    case SQL_TYPE_TIME:
        return ftTime;
    case SQL_TIMESTAMP:
        return ftDateTime;
    case SQL_BOOLEAN:
        return ftBoolean;
    case SQL_BLOB:
        return pSubType == isc_blob_text ? ftMemo : ftBlob;
    default:
        return ftUnknown;
    }
}

}  // namespace

TMyQuery::TMyQuery(TMyDB& pDB, TFbTransaction& pTransaction)
    : db(pDB)
    , transaction(pTransaction)
{}

// Close catches the client library's errors while it lets go of the handles, so they do not leave
// the destructor.
TMyQuery::~TMyQuery()
{
    Close();
}

// The new text is prepared only by the next Open or ExecSQL; until then FieldDefs still describes
// the previous statement.
void TMyQuery::SetSQL(const QString& pSQL)
{
    Close();
    sql = pSQL;
}

// Linear search that ignores case and returns the first match, or -1. Describe uses it on the
// half-built list to keep names unique.
int TMyQuery::FindField(QStringView pName) const
{
    for (qsizetype i = 0; i < fieldDefs.size(); ++i) {
        if (pName.compare(fieldDefs.at(i).name, Qt::CaseInsensitive) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void TMyQuery::Prepare()
{
    // The handles below are overwritten without a check, so the old ones must be released first.
    Close();
    Firebird::ITransaction* tra = transaction.Handle();
    Firebird::IAttachment* attachment = db.Attachment();
    const QByteArray text = TTextCodec::EncodeAnsi(sql);
    TFbStatus status;
    // From here on the statement is owned by this object. If a later step throws, it stays set
    // until the next Close or the destructor frees it. The prefetch flag brings the metadata along
    // with the prepare, sparing further round trips for the calls that follow.
    statement = attachment->prepare(&status,
                                    tra,
                                    static_cast<unsigned>(text.size()),
                                    text.constData(),
                                    kSqlDialect,
                                    Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    statementType = statement->getType(&status);
    Describe();
    PrepareInput();
}

void TMyQuery::Describe()
{
    TFbStatus status;
    outMetadata = statement->getOutputMetadata(&status);
    const unsigned count = outMetadata->getCount(&status);
    columns.resize(count);
    fieldDefs.clear();
    fieldDefs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        TColumn& column = columns[i];
        // The lowest bit of the type code only says that the column is nullable. Clearing it turns
        // 449 into 448, SQL_VARYING, so the switches in FieldType and Value need one case per
        // type.
        column.type = outMetadata->getType(&status, i) & ~1u;
        column.subType = outMetadata->getSubType(&status, i);
        column.length = outMetadata->getLength(&status, i);
        column.scale = outMetadata->getScale(&status, i);
        // The upper bits hold the collation.
        column.charSet = outMetadata->getCharSet(&status, i) & 0xFFu;
        column.offset = outMetadata->getOffset(&status, i);
        column.nullOffset = outMetadata->getNullOffset(&status, i);

        TFieldDef def;
        def.name = TTextCodec::DecodeAnsi(outMetadata->getAlias(&status, i));
        if (def.name.isEmpty()) {
            def.name = TTextCodec::DecodeAnsi(outMetadata->getField(&status, i));
        }
        if (def.name.isEmpty()) {
            // Numbered from 1 by position, so a nameless second column becomes F_2.
            def.name = QStringLiteral("F_%1").arg(i + 1);
        }
        // Two columns of one name (two tables' cli_cod) stay apart as NAME, NAME_1.
        const QString base = def.name;
        // The suffix goes on the base name each time: a third cli_cod finds cli_cod_1 taken and
        // becomes cli_cod_2. The definition is appended only after this loop, so it cannot collide
        // with itself.
        for (int n = 1; FindField(def.name) >= 0; ++n) {
            def.name = base + QStringLiteral("_%1").arg(n);
        }
        def.type = FieldType(column.type, column.subType, column.scale, column.charSet);
        if (def.type == ftString || def.type == ftWideString) {
            // A VARCHAR(20) in UTF8 has a length of 80 bytes, and 80 / 4 gives back 20 characters.
            def.size = static_cast<int>(column.length / BytesPerChar(column.charSet));
        } else if (def.type == ftBCD) {
            // The size of a scaled number is its count of decimals: scale -2 gives 2.
            def.size = -column.scale;
        }
        def.required = !outMetadata->isNullable(&status, i);
        fieldDefs.append(def);
    }
    outBuffer.assign(outMetadata->getMessageLength(&status), 0);
}

void TMyQuery::PrepareInput()
{
    TFbStatus status;
    inMetadata = statement->getInputMetadata(&status);
    const unsigned count = inMetadata->getCount(&status);
    // Thrown after the prepare but before anything is executed, so a refused statement has changed
    // no data.
    if (count > 0 && !paramCheck) {
        throw EMyDBError(
            QStringLiteral("O comando tem %1 parâmetro(s), mas a verificação de parâmetros está desligada").arg(count));
    }
    // At least one byte, so that data() is a real address even for a statement without parameters.
    inBuffer.assign(std::max(1u, inMetadata->getMessageLength(&status)), 0);
    const short null = -1;
    for (unsigned i = 0; i < count; ++i) {
        // A null indicator of -1 marks the parameter as NULL. There is no way to set a value, so
        // every parameter is sent like this.
        std::memcpy(inBuffer.data() + inMetadata->getNullOffset(&status, i), &null, sizeof(null));
    }
}

// Three cases: a select gets a cursor, another statement with output columns (such as INSERT ...
// RETURNING) delivers a single row straight into outBuffer, and one without columns is refused
// before it is executed.
void TMyQuery::Open()
{
    Prepare();
    TFbStatus status;
    Firebird::ITransaction* tra = transaction.Handle();
    if (statementType == isc_info_sql_stmt_select || statementType == isc_info_sql_stmt_select_for_upd) {
        cursor = statement->openCursor(&status, tra, inMetadata, inBuffer.data(), outMetadata, 0);
        singleRow = false;
        eof = false;
        // Fetches the first row; an empty result therefore has Eof true as soon as Open returns.
        Next();
    } else if (!columns.empty()) {
        statement->execute(&status, tra, inMetadata, inBuffer.data(), outMetadata, outBuffer.data());
        singleRow = true;
        eof = false;
    } else {
        Close();
        throw EMyDBError(QStringLiteral("O comando não devolve registros"));
    }
}

void TMyQuery::Next()
{
    if (eof || !statement) {
        eof = true;
        return;
    }
    // The only row was already delivered by Open, so the first step forward is the end.
    if (singleRow) {
        eof = true;
        return;
    }
    TFbStatus status;
    // Any result other than a row ends the walk. When the fetch throws, eof keeps its old value,
    // so a caller must leave its loop on the error instead of waiting for Eof.
    eof = cursor->fetchNext(&status, outBuffer.data()) != Firebird::IStatus::RESULT_OK;
}

void TMyQuery::ExecSQL()
{
    Prepare();
    TFbStatus status;
    Firebird::ITransaction* tra = transaction.Handle();
    if (statementType == isc_info_sql_stmt_select || statementType == isc_info_sql_stmt_select_for_upd) {
        // The cursor is opened but no row is fetched; Close below discards it.
        cursor = statement->openCursor(&status, tra, inMetadata, inBuffer.data(), outMetadata, 0);
    } else {
        statement->execute(&status, tra, inMetadata, inBuffer.data(), outMetadata, outBuffer.data());
    }
    Close();
}

// Can be called repeatedly, as each pointer is cleared once released. The cursor goes before its
// statement. Column and field definitions are kept, which is why Value also checks the statement.
void TMyQuery::Close()
{
    if (cursor) {
        try {
            TFbStatus status;
            cursor->close(&status);  // releases the cursor on success
        } catch (const EFbError&) {
            // A failed close has not given up the reference, so it is dropped here; doing so after
            // a successful close would release it twice.
            cursor->release();
        }
        cursor = nullptr;
    }
    FreeStatement();
    eof = true;
}

void TMyQuery::FreeStatement()
{
    if (outMetadata) {
        outMetadata->release();
        outMetadata = nullptr;
    }
    if (inMetadata) {
        inMetadata->release();
        inMetadata = nullptr;
    }
    if (statement) {
        try {
            TFbStatus status;
            statement->free(&status);  // releases the statement on success
        } catch (const EFbError&) {
            statement->release();
        }
        statement = nullptr;
    }
}

QString TMyQuery::DecodeText(const char* pData, unsigned pLength, unsigned pCharSet) const
{
    if (pCharSet == kCharSetUtf8 || pCharSet == kCharSetUnicodeFss) {
        return QString::fromUtf8(pData, pLength);
    }
    return TTextCodec::DecodeAnsi(QByteArrayView(pData, pLength));
}

QVariant TMyQuery::Value(int pIndex) const
{
    // The field list outlives Close, so a valid index alone does not prove that there is a row to
    // read.
    if (pIndex < 0 || pIndex >= FieldCount() || eof || !statement) {
        return {};
    }
    const TColumn& column = columns[static_cast<size_t>(pIndex)];
    const unsigned char* data = outBuffer.data() + column.offset;
    // Tested before the data, whose bytes mean nothing for a NULL.
    if (ReadAt<short>(outBuffer.data() + column.nullOffset) != 0) {
        return {};
    }
    switch (column.type) {
    case SQL_TEXT: {
        // A CHAR(5) holding "AB" arrives with three blanks and shrinks from 5 to 2. An all-blank
        // value becomes an empty string, not NULL.
        unsigned length = column.length;
        // CHAR comes padded with blanks to its full length.
        while (length > 0 && data[length - 1] == ' ') {
            --length;
        }
        return DecodeText(reinterpret_cast<const char*>(data), length, column.charSet);
    }
    case SQL_VARYING: {
        // The text follows a two-byte length; column.length is only the maximum.
        const unsigned length = ReadAt<unsigned short>(data);
        return DecodeText(reinterpret_cast<const char*>(data) + sizeof(unsigned short), length, column.charSet);
    }
    case SQL_SHORT:
        return Scaled(ReadAt<short>(data), column.scale);
    case SQL_LONG:
        return Scaled(ReadAt<ISC_LONG>(data), column.scale);
    case SQL_INT64:
        return Scaled(ReadAt<ISC_INT64>(data), column.scale);
    case SQL_FLOAT:
        return static_cast<double>(ReadAt<float>(data));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return ReadAt<double>(data);
    case SQL_TYPE_DATE:
        return DecodeDate(ReadAt<ISC_DATE>(data));
    case SQL_TYPE_TIME:
        return DecodeTime(ReadAt<ISC_TIME>(data));
    case SQL_TIMESTAMP: {
        const auto stamp = ReadAt<ISC_TIMESTAMP>(data);
        // In UTC: the stored wall-clock value, which no local zone may shift or find missing.
        return QDateTime(DecodeDate(stamp.timestamp_date), DecodeTime(stamp.timestamp_time), Qt::UTC);
    }
    case SQL_BOOLEAN:
        return data[0] != 0;
    case SQL_BLOB:
        // The row holds just the blob's id, so each call for this column fetches the contents
        // again.
        return ReadBlob(ReadAt<ISC_QUAD>(data), column.subType == isc_blob_text, column.charSet);
    default:
        return {};
    }
}

QVariant TMyQuery::ReadBlob(const ISC_QUAD& pBlobId, bool pText, unsigned pCharSet) const
{
    TFbStatus status;
    ISC_QUAD id = pBlobId;
    Firebird::IBlob* blob = db.Attachment()->openBlob(&status, transaction.Handle(), &id, 0, nullptr);
    QByteArray bytes;
    try {
        char segment[16384];
        for (;;) {
            unsigned length = 0;
            const int result = blob->getSegment(&status, sizeof(segment), segment, &length);
            // RESULT_SEGMENT means the buffer filled up before the segment ended. A 40000-byte
            // segment arrives as 16384, 16384 and 7232 bytes, the first two with RESULT_SEGMENT
            // and the last with RESULT_OK.
            if (result == Firebird::IStatus::RESULT_OK || result == Firebird::IStatus::RESULT_SEGMENT) {
                bytes.append(segment, length);
            } else {
                break;
            }
        }
        blob->close(&status);  // releases the blob on success
    } catch (const EFbError&) {
        // Only a successful close releases the blob, so the handle is dropped before the error
        // goes on to the caller.
        blob->release();
        throw;
    }
    if (!pText) {
        return bytes;
    }
    if (pCharSet == kCharSetNone || pCharSet == kCharSetOctets) {
        return TTextCodec::DecodeAnsi(bytes);
    }
    return DecodeText(bytes.constData(), static_cast<unsigned>(bytes.size()), pCharSet);
}
