#pragma once

// JSON at the wire: nlohmann's ordered_json keeps keys in the order they were written, which
// the peer protocol fixes, and writes non-ASCII characters as they are.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace tarvex {

using Json = nlohmann::ordered_json;

// The object in text, or nothing when the text is not one JSON object. Never throws. The
// text is taken to be UTF-8 (peer lines are checked before they get here).
std::optional<Json> parseJsonObject(QByteArrayView utf8);
// Compact JSON text, non-ASCII written as it is; the same text as the library's dump().
QByteArray dumpJson(const Json &value);

// Typed reads of an object's member: nothing when absent or of another type.
std::optional<QString> jsonString(const Json &object, const char *key);
const Json *jsonObject(const Json &object, const char *key);

inline Json jsonText(const QString &text)
{
    return Json(text.toStdString());
}

} // namespace tarvex
