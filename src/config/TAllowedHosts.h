#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

// The addresses and networks that may connect to the TCP server, as the
// operator wrote them ("192.168.0.20", "10.1.2.0/24", "fd00::/8", "::1").
// An empty list lets every address in. IPv4 entries and peers are compared
// as their IPv4-mapped IPv6 form, so a peer that arrives as ::ffff:a.b.c.d
// matches an IPv4 entry. A plain value: any thread may read a copy.
class TAllowedHosts final
{
public:
    TAllowedHosts() = default;

    // The entries of pEntries; false with the first invalid entry in
    // pInvalid, and no list, when any is not an address with an optional
    // /prefix (0 to 32 for IPv4, 0 to 128 for IPv6).
    static bool Parse(const QStringList& pEntries, TAllowedHosts& pHosts, QString& pInvalid);
    // The entries of a text separated by commas, blanks or line ends.
    static QStringList SplitText(const QString& pText);

    // What an entry must be, for error texts.
    static const QString kExpected;

    bool AllowsAny() const { return rules.empty(); }
    // Whether the peer address pAddress (IPv4 or IPv6 text) may connect. A
    // text that is no address is refused unless the list is empty.
    bool Allows(const QString& pAddress) const;
    const QStringList& Entries() const { return entries; }

    bool operator==(const TAllowedHosts& pOther) const { return entries == pOther.entries; }

private:
    using TAddress = std::array<std::uint8_t, 16>;
    struct TRule
    {
        TAddress network{};
        int prefix = 128;
    };

    static bool ParseAddress(const QString& pText, TAddress& pAddress, bool& pIsV4);
    static bool ParseEntry(const QString& pText, TRule& pRule);

    QStringList entries;
    std::vector<TRule> rules;
};
