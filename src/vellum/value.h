#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <any>
#include <concepts>
#include <cstdint>
#include <variant>

namespace tarvex::vellum {

// A date-time as the box stores it: whole milliseconds since the epoch and whether it is UTC.
struct DateTime
{
    int64_t msSinceEpoch = 0;
    bool isUtc = false;

    static DateTime fromQDateTime(const QDateTime &time);
    QDateTime toQDateTime() const;
    bool operator==(const DateTime &) const = default;
};

// Text is kept as its UTF-8 bytes: a box full of Base64 images then costs its size once in
// memory, not twice as UTF-16 would.
struct Text
{
    QByteArray utf8;
    bool operator==(const Text &) const = default;
};

// A record value handled by a registered adapter (see TypeRegistry).
struct Record
{
    std::any data;
};

// One tagged value of a box: null, integer, real, boolean, text, date-time or record.
class Value
{
public:
    enum class Kind { Null, Integer, Real, Boolean, Text, DateTime, Record };

    Value() = default;
    static Value integer(int64_t v) { return Value(Storage(std::in_place_index<1>, v)); }
    static Value real(double v) { return Value(Storage(std::in_place_index<2>, v)); }
    static Value boolean(bool v) { return Value(Storage(std::in_place_index<3>, v)); }
    static Value text(const QString &v) { return Value(Storage(Text{v.toUtf8()})); }
    static Value utf8(QByteArray v) { return Value(Storage(Text{std::move(v)})); }
    static Value dateTime(DateTime v) { return Value(Storage(v)); }
    static Value dateTime(const QDateTime &v) { return dateTime(DateTime::fromQDateTime(v)); }
    template<typename T>
    static Value record(T v)
    {
        return fromAny(std::any(std::move(v)));
    }
    static Value fromAny(std::any data) { return Value(Storage(Record{std::move(data)})); }

    Kind kind() const { return static_cast<Kind>(m_storage.index()); }
    bool isNull() const { return kind() == Kind::Null; }

    // Typed views; each returns nullptr when the value is of another kind.
    const int64_t *asInteger() const { return std::get_if<1>(&m_storage); }
    const double *asReal() const { return std::get_if<2>(&m_storage); }
    const bool *asBoolean() const { return std::get_if<3>(&m_storage); }
    const QByteArray *asUtf8() const;
    const DateTime *asDateTime() const { return std::get_if<DateTime>(&m_storage); }
    const std::any *asRecord() const;
    template<typename T>
    const T *as() const
    {
        const std::any *data = asRecord();
        return data ? std::any_cast<T>(data) : nullptr;
    }

    // The text as QString, or a null QString when the value is not text.
    QString toString() const;

private:
    using Storage = std::variant<std::monostate, int64_t, double, bool, Text, DateTime, Record>;
    // Exactly a Storage: were a copy of a Value to consider converting it into one, clang would
    // ask whether Value is copyable (for the std::any alternative) in the middle of copying it.
    template<std::same_as<Storage> S>
    explicit Value(S storage) : m_storage(std::move(storage)) {}
    Storage m_storage;
};

} // namespace tarvex::vellum
