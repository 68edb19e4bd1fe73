/*
 * Turns the configured address and network texts into 16-byte rules and tests peer addresses
 * against them. Parse() builds the whole list, ParseEntry() splits off the prefix, and
 * ParseAddress() brings IPv4 and IPv6 to one form, so PrefixMatches() needs a single comparison.
 * Allows() sends the peer's text through the same ParseAddress(), which keeps both sides
 * comparable.
 */
#include "config/TAllowedHosts.h"

#include <cstring>

#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

constexpr int kMappedPrefix = 96;  // bits of ::ffff: before an IPv4 address

bool PrefixMatches(const std::array<std::uint8_t, 16>& pAddress,
                   const std::array<std::uint8_t, 16>& pNetwork,
                   int pPrefix)
{
    // Compares whole bytes first, then the leftover bits. An IPv4 /20 arrives as 116: 14 whole
    // bytes and 4 bits, mask 0xF0. Prefix 0 compares nothing and matches every address.
    const int whole = pPrefix / 8;
    if (std::memcmp(pAddress.data(), pNetwork.data(), static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int rest = pPrefix % 8;
    // Needed for prefix 128 as well: whole is then 16, one past the last byte.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (pAddress[whole] & mask) == (pNetwork[whole] & mask);
}

}  // namespace

const QString TAllowedHosts::kExpected =
    QStringLiteral("um endereço IPv4 ou IPv6, com /prefixo opcional (192.168.0.20, 10.1.2.0/24, fd00::/8)");

bool TAllowedHosts::ParseAddress(const QString& pText, TAddress& pAddress, bool& pIsV4)
{
    const QByteArray text = pText.toLatin1();
    if (text.isEmpty() || pText.size() != text.size()) {
        return false;
    }
    in_addr v4{};
    // inet_pton() delivers network byte order, so the bytes can be copied as they are behind the
    // FF FF marker.
    if (inet_pton(AF_INET, text.constData(), &v4) == 1) {
        pAddress.fill(0);
        pAddress[10] = 0xFF;
        pAddress[11] = 0xFF;
        std::memcpy(pAddress.data() + 12, &v4, 4);
        pIsV4 = true;
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.constData(), &v6) == 1) {
        std::memcpy(pAddress.data(), &v6, 16);
        pIsV4 = false;
        return true;
    }
    return false;
}

bool TAllowedHosts::ParseEntry(const QString& pText, TRule& pRule)
{
    const qsizetype slash = pText.indexOf(u'/');
    bool isV4 = false;
    if (!ParseAddress(slash < 0 ? pText : pText.left(slash), pRule.network, isV4)) {
        return false;
    }
    // A mapped address written as ::ffff:a.b.c.d takes the IPv6 branch, so its prefix counts from
    // the first of the 128 bits.
    const int widest = isV4 ? 32 : 128;
    int prefix = widest;
    if (slash >= 0) {
        const QString digits = pText.mid(slash + 1);
        // Digits only, so a sign or an empty prefix is refused; three digits cannot overflow
        // toInt().
        static const QRegularExpression kDigits(QStringLiteral("^[0-9]{1,3}$"));
        if (!kDigits.match(digits).hasMatch()) {
            return false;
        }
        prefix = digits.toInt();
        if (prefix > widest) {
            return false;
        }
    }
    pRule.prefix = isV4 ? prefix + kMappedPrefix : prefix;
    return true;
}

bool TAllowedHosts::Parse(const QStringList& pEntries, TAllowedHosts& pHosts, QString& pInvalid)
{
    // Filled apart and moved at the end, so pHosts stays unchanged when an entry is invalid.
    TAllowedHosts hosts;
    for (const QString& entry : pEntries) {
        TRule rule;
        if (!ParseEntry(entry, rule)) {
            pInvalid = entry;
            return false;
        }
        hosts.entries.append(entry);
        hosts.rules.push_back(rule);
    }
    pHosts = std::move(hosts);
    return true;
}

QStringList TAllowedHosts::SplitText(const QString& pText)
{
    static const QRegularExpression kSeparators(QStringLiteral("[,\\s]+"));
    return pText.split(kSeparators, Qt::SkipEmptyParts);
}

bool TAllowedHosts::Allows(const QString& pAddress) const
{
    if (rules.empty()) {
        return true;
    }
    TAddress address{};
    bool isV4 = false;
    if (!ParseAddress(pAddress, address, isV4)) {
        return false;
    }
    for (const TRule& rule : rules) {
        if (PrefixMatches(address, rule.network, rule.prefix)) {
            return true;
        }
    }
    return false;
}
