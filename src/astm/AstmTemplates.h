#pragma once

#include <QStringView>

// Record templates of the query answers. "%s" takes a text and "%d" a number,
// both unchanged (see TAstmDialect::FormatRecord). Some dialects share a
// template while building it in classes of their own, hence one place for all.
namespace AstmTemplates {

// Header: sender, version, clock.
inline constexpr QStringView H1 = u"H|\\^&|||%s|||||||P|%s|%s";
inline constexpr QStringView H2 = u"H|\\^&|||%s|||||||P|%s|%s";
inline constexpr QStringView H3 = u"1H|\\^&|||%s|||||||QA|%s|%s";

// Patient: sequence, sample, name, birth date, sex, physician[, group].
inline constexpr QStringView P1 = u"P|%d|||%s|^%s||%s|%s|||||^%s||||||||||||%s";
inline constexpr QStringView P2 = u"P|%d|||%s|%s||%s|%s|||||%s||||||||||||%s";
inline constexpr QStringView P3 = P2;
inline constexpr QStringView P4 = u"P|%d|%s|||%s^||%s|%s|||||%s|||||||||||||||||||||";
inline constexpr QStringView PN = u"P|%d";

// Orders.
inline constexpr QStringView O1 = u"O|1|%s||%s||%s|||||%s||||||||||||||Q";
inline constexpr QStringView O2 = u"O|1|%s||%s|%s|%s|||||N||||%s|||M|||||||O|||||";
inline constexpr QStringView O3 = u"O|%d|%s||^^^%s|%s|%s|||||N||||%s|||M|||||||O|||||";
inline constexpr QStringView O4 = u"O|1|%s||%s|R|%s|||||||||%s|||||||||||||||";
inline constexpr QStringView O5 = u"O|1|%s^01||%s|R|%s|||||||||%s|||||||||||||||";
inline constexpr QStringView ON1 = u"O|1|%s||||%s|||||||||||||||||||Y";
inline constexpr QStringView ON2 = u"O|1|%s|R|||%s|||||||||||||||||||Y";

inline constexpr QStringView L = u"L|1|N";

}  // namespace AstmTemplates
