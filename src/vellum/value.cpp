#include "value.h"

namespace tarvex::vellum {

DateTime DateTime::fromQDateTime(const QDateTime &time)
{
    return DateTime{time.toMSecsSinceEpoch(), time.timeSpec() == Qt::UTC};
}

QDateTime DateTime::toQDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, isUtc ? Qt::UTC : Qt::LocalTime);
}

const QByteArray *Value::asUtf8() const
{
    const Text *text = std::get_if<Text>(&m_storage);
    return text ? &text->utf8 : nullptr;
}

const std::any *Value::asRecord() const
{
    const Record *record = std::get_if<Record>(&m_storage);
    return record ? &record->data : nullptr;
}

QString Value::toString() const
{
    const QByteArray *utf8 = asUtf8();
    return utf8 ? QString::fromUtf8(*utf8) : QString();
}

} // namespace tarvex::vellum
