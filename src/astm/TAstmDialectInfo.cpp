/*
 * Maps configuration keys and query messages to dialect classes. One constant per class pairs its
 * name with its factory; the registry rows and the header detection hand out the same constants,
 * so results of both can be compared with each other. A caller gets a class reference first and
 * makes the instance with CreateInstance.
 */
#include "TAstmDialectInfo.h"

#include "astm/AstmRecords.h"
#include "astm/TAstm2Dialect.h"
#include "astm/TAstm4Dialect.h"
#include "astm/TAstmDialect.h"
#include "astm/TMerilDialect.h"
#include "astm/TMiuraDialect.h"
#include "util/TString.h"

namespace {

constexpr TAstmDialectClass kAstm{u"TAstmDialect", &TAstmDialect::Create};
constexpr TAstmDialectClass kAstm2{u"TAstm2Dialect", &TAstm2Dialect::Create};
constexpr TAstmDialectClass kAstm4{u"TAstm4Dialect", &TAstm4Dialect::Create};
constexpr TAstmDialectClass kMeril{u"TMerilDialect", &TMerilDialect::Create};
constexpr TAstmDialectClass kMiura{u"TMiuraDialect", &TMiuraDialect::Create};

// Keys are compared folding A to Z only, so no locale can make another letter match.
bool EqualsAsciiIgnoreCase(QStringView pLeft, QStringView pRight)
{
    if (pLeft.size() != pRight.size()) {
        return false;
    }
    // Adds 32 to A to Z and leaves other characters alone, so "MERIL" finds the key "meril".
    const auto fold = [](QChar c) { return (c >= u'A' && c <= u'Z') ? QChar(c.unicode() + (u'a' - u'A')) : c; };
    for (qsizetype i = 0; i < pLeft.size(); ++i) {
        if (fold(pLeft.at(i)) != fold(pRight.at(i))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// constinit demands constant initialisation, so lookups made by static initialisers of other files
// already find the rows filled.
constinit const std::array<TAstmDialectInfo, 5> DIALECTS{{
    {u"astm", u"ASTM", kAstm},
    {u"astm2", u"ASTM2", kAstm2},
    {u"astm4", u"ASTM4", kAstm4},
    {u"meril", u"Meril", kMeril},
    {u"miura", u"Miura", kMiura},
}};

std::unique_ptr<TAstmDialect> TAstmDialectClass::CreateInstance() const
{
    return create ? create() : nullptr;
}

TAstmDialectClass FindDialect(const QString& pKey)
{
    for (const TAstmDialectInfo& info : DIALECTS) {
        if (EqualsAsciiIgnoreCase(pKey, info.key)) {
            return info.dialectClass;
        }
    }
    return {};
}

bool IsKnownDialect(const QString& pKey)
{
    return EqualsAsciiIgnoreCase(pKey, u"auto") || !FindDialect(pKey).IsNone();
}

TAstmDialectClass DetectLegacyDialect(const QStringList& pMessage)
{
    if (pMessage.isEmpty()) {
        return {};
    }
    const QString firstLine = TString::Trim(pMessage.first());

    bool isFramedQuery = false;
    // The header at index 0 is skipped, and the first Q record alone decides: "2Q|" marks a framed
    // query, another start leaves the flag false.
    for (qsizetype i = 1; i < pMessage.size(); ++i) {
        const QString line = TString::Trim(pMessage.at(i));
        if (GetRecordType(line) == u'Q') {
            isFramedQuery = line.startsWith(u"2Q|");
            break;
        }
    }

    // Analyzer names count only in a header that carries the frame digit 1.
    const bool framedHeader = firstLine.contains(u"1H|");
    if (framedHeader && firstLine.contains(u"|Meril|")) {
        return kMeril;
    }
    if (framedHeader && (firstLine.contains(u"|Miura200|") || firstLine.contains(u"|Miura200DA|"))) {
        return kMiura;
    }
    // Reached only when no analyzer name matched: "1H|" with a "2Q|" query gives astm2, without
    // one astm4.
    if (framedHeader) {
        return isFramedQuery ? kAstm2 : kAstm4;
    }
    // Tested after "1H|", which contains this text too.
    if (firstLine.contains(u"H|")) {
        return isFramedQuery ? kAstm2 : kAstm;
    }
    return {};
}
