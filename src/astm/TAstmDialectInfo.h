#pragma once

#include <array>
#include <memory>

#include <QString>
#include <QStringList>
#include <QStringView>

class TAstmDialect;

// Reference to one dialect class: its name and a factory for a new instance.
// The default value (no factory, empty name) stands for "none".
struct TAstmDialectClass
{
    using TFactory = std::unique_ptr<TAstmDialect> (*)();

    QStringView className;
    TFactory create = nullptr;

    bool IsNone() const { return create == nullptr; }
    explicit operator bool() const { return create != nullptr; }
    bool operator==(const TAstmDialectClass& pOther) const { return create == pOther.create; }

    // A new instance of the class; nullptr for "none".
    std::unique_ptr<TAstmDialect> CreateInstance() const;
};

// One row of the dialect registry: the configuration key, the caption shown to
// the operator and the class that builds the answers.
struct TAstmDialectInfo
{
    QStringView key;
    QStringView name;
    TAstmDialectClass dialectClass;
};

// The registry, constant, in the order the operator window lists it. The key
// "auto" (detection from the message) is deliberately not a row.
extern const std::array<TAstmDialectInfo, 5> DIALECTS;

// The registry class whose key equals pKey, ignoring the case of A to Z only;
// none for any other key, "auto" and the empty key included.
TAstmDialectClass FindDialect(const QString& pKey);

// True for "auto" (any case of A to Z) and for every registry key.
bool IsKnownDialect(const QString& pKey);

// The dialect told by the header (first line) and the first Q record of a query
// message; none when the first line is no header.
TAstmDialectClass DetectLegacyDialect(const QStringList& pMessage);
