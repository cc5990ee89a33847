#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace tarvex {

// Expected failures travel as values: a Status is either ok or carries the error text that the
// caller logs or shows. No exceptions cross module boundaries.
class [[nodiscard]] Status
{
public:
    Status() = default; // success
    static Status success() { return Status(); }
    static Status failure(QString error) { return Status(std::move(error)); }

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    QString error() const { return m_error.value_or(QString()); }

private:
    explicit Status(QString error) : m_error(std::move(error)) {}
    std::optional<QString> m_error;
};

// A value or the error text explaining why there is none.
template<typename T>
class [[nodiscard]] Result
{
public:
    Result() : m_error(QStringLiteral("No result.")) {} // for awaiting helpers
    Result(T value) : m_value(std::move(value)) {}
    Result(Status failure) : m_error(failure.error()) {}
    static Result failure(QString error) { return Result(Status::failure(std::move(error))); }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    T &value() { return *m_value; }
    const T &value() const { return *m_value; }
    T *operator->() { return &*m_value; }
    const QString &error() const { return m_error; }
    Status status() const { return ok() ? Status::success() : Status::failure(m_error); }

private:
    std::optional<T> m_value;
    QString m_error;
};

} // namespace tarvex
