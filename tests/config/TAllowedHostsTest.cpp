/*
 * Checks the list of hosts that may connect: turning texts into entries, matching a peer's address
 * against them, and splitting typed text into entry texts. Three of the four tests run a table of
 * rows, with SCOPED_TRACE naming the row that failed. Parse hands back the list and the entry it
 * refused through two output arguments; the peer test then asks that list about one address given
 * as text, which may be no address at all.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "config/TAllowedHosts.h"

using namespace Qt::StringLiterals;

namespace {

// Builds a list from entries that must be valid. EXPECT_TRUE is used because an ASSERT macro
// returns without a value and so cannot stand in a function that returns one; after a failure the
// test goes on with whatever Parse left.
TAllowedHosts Hosts(const QStringList& pEntries)
{
    TAllowedHosts hosts;
    QString invalid;
    EXPECT_TRUE(TAllowedHosts::Parse(pEntries, hosts, invalid)) << invalid.toStdString();
    return hosts;
}

}  // namespace

TEST(TAllowedHostsTest, PeersAgainstEntries)
{
    const struct
    {
        const char* name;
        QStringList entries;
        QString peer;
        bool allowed;
    } rows[] = {
        {"empty list lets any IPv4 in", {}, u"203.0.113.9"_s, true},
        {"empty list lets any IPv6 in", {}, u"2001:db8::1"_s, true},
        {"same address", {u"192.168.0.20"_s}, u"192.168.0.20"_s, true},
        {"next address", {u"192.168.0.20"_s}, u"192.168.0.21"_s, false},
        {"previous address", {u"192.168.0.20"_s}, u"192.168.0.19"_s, false},
        {"/24 first address", {u"10.1.2.0/24"_s}, u"10.1.2.0"_s, true},
        {"/24 last address", {u"10.1.2.0/24"_s}, u"10.1.2.255"_s, true},
        {"/24 just below", {u"10.1.2.0/24"_s}, u"10.1.1.255"_s, false},
        {"/24 just above", {u"10.1.2.0/24"_s}, u"10.1.3.0"_s, false},
        {"/25 last address", {u"10.1.2.0/25"_s}, u"10.1.2.127"_s, true},
        {"/25 just above", {u"10.1.2.0/25"_s}, u"10.1.2.128"_s, false},
        {"/32 is one address", {u"10.1.2.7/32"_s}, u"10.1.2.7"_s, true},
        {"/32 neighbour", {u"10.1.2.7/32"_s}, u"10.1.2.6"_s, false},
        {"/0 is every IPv4 address", {u"0.0.0.0/0"_s}, u"198.51.100.1"_s, true},
        {"host bits in the network are ignored", {u"10.1.2.99/24"_s}, u"10.1.2.1"_s, true},
        {"second entry matches", {u"10.0.0.1"_s, u"127.0.0.1"_s}, u"127.0.0.1"_s, true},
        {"IPv6 loopback", {u"::1"_s}, u"::1"_s, true},
        {"IPv6 loopback is not IPv4 loopback", {u"::1"_s}, u"127.0.0.1"_s, false},
        {"fd00::/8 first", {u"fd00::/8"_s}, u"fd00::"_s, true},
        {"fd00::/8 last", {u"fd00::/8"_s}, u"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"_s, true},
        {"fd00::/8 just below", {u"fd00::/8"_s}, u"fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"_s, false},
        {"fd00::/8 just above", {u"fd00::/8"_s}, u"fe00::"_s, false},
        {"IPv6 text in another spelling", {u"2001:db8::1"_s}, u"2001:0DB8:0:0:0:0:0:1"_s, true},
        {"IPv4-mapped peer matches an IPv4 address", {u"192.168.0.20"_s}, u"::ffff:192.168.0.20"_s, true},
        {"IPv4-mapped peer matches an IPv4 network", {u"10.1.2.0/24"_s}, u"::ffff:10.1.2.255"_s, true},
        {"IPv4-mapped peer outside an IPv4 network", {u"10.1.2.0/24"_s}, u"::ffff:10.1.3.0"_s, false},
        {"IPv4 peer matches an IPv4-mapped entry", {u"::ffff:10.0.0.0/104"_s}, u"10.255.0.1"_s, true},
        {"IPv4 network does not take an IPv6 peer", {u"0.0.0.0/0"_s}, u"2001:db8::1"_s, false},
        {"a peer that is no address", {u"10.1.2.0/24"_s}, u"unknown"_s, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TAllowedHosts hosts = Hosts(row.entries);
        EXPECT_EQ(hosts.AllowsAny(), row.entries.isEmpty());
        EXPECT_EQ(hosts.Allows(row.peer), row.allowed);
    }
}

TEST(TAllowedHostsTest, InvalidEntriesAreNamedAndLeaveTheListUnchanged)
{
    const struct
    {
        const char* name;
        QStringList entries;
        QString invalid;
    } rows[] = {
        {"IPv4 prefix 33", {u"10.1.2.0/24"_s, u"10.1.2.0/33"_s}, u"10.1.2.0/33"_s},
        {"IPv6 prefix 129", {u"fd00::/129"_s}, u"fd00::/129"_s},
        {"negative prefix", {u"10.0.0.0/-1"_s}, u"10.0.0.0/-1"_s},
        {"empty prefix", {u"10.0.0.0/"_s}, u"10.0.0.0/"_s},
        {"prefix with a blank", {u"10.0.0.0/ 8"_s}, u"10.0.0.0/ 8"_s},
        {"octet 256", {u"256.1.1.1"_s}, u"256.1.1.1"_s},
        {"three octets", {u"10.1.2"_s}, u"10.1.2"_s},
        {"host name", {u"analisador.local"_s}, u"analisador.local"_s},
        {"empty entry", {u""_s}, u""_s},
        {"two slashes", {u"10.0.0.0/8/8"_s}, u"10.0.0.0/8/8"_s},
        {"non-Latin digits", {u"١٠.0.0.1"_s}, u"١٠.0.0.1"_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TAllowedHosts hosts = Hosts({u"127.0.0.1"_s});
        QString invalid;
        EXPECT_FALSE(TAllowedHosts::Parse(row.entries, hosts, invalid));
        EXPECT_EQ(invalid, row.invalid);
        EXPECT_EQ(hosts.Entries(), QStringList{u"127.0.0.1"_s});
    }
}

// Zero and the full address width pass, 32 for IPv4 and 128 for IPv6; one more is refused.
TEST(TAllowedHostsTest, PrefixLimitsFromBothSides)
{
    QString invalid;
    TAllowedHosts hosts;
    EXPECT_TRUE(TAllowedHosts::Parse({u"10.0.0.0/32"_s, u"10.0.0.0/0"_s, u"::/128"_s, u"::/0"_s}, hosts, invalid));
    EXPECT_FALSE(TAllowedHosts::Parse({u"10.0.0.0/33"_s}, hosts, invalid));
    EXPECT_FALSE(TAllowedHosts::Parse({u"::/129"_s}, hosts, invalid));
}

// A run of separators counts as one, so " ,, " yields no empty entry, which Parse would refuse. A
// carriage return separates as well.
TEST(TAllowedHostsTest, TextSplitsAtCommasBlanksAndLineEnds)
{
    const struct
    {
        const char* name;
        QString text;
        QStringList entries;
    } rows[] = {
        {"empty", u""_s, {}},
        {"blanks only", u" \n\t "_s, {}},
        {"commas", u"10.0.0.1,10.1.2.0/24"_s, {u"10.0.0.1"_s, u"10.1.2.0/24"_s}},
        {"commas and blanks", u" 10.0.0.1 , ::1 ,, fd00::/8 "_s, {u"10.0.0.1"_s, u"::1"_s, u"fd00::/8"_s}},
        {"one a line", u"10.0.0.1\r\n::1\n"_s, {u"10.0.0.1"_s, u"::1"_s}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TAllowedHosts::SplitText(row.text), row.entries);
    }
}
