#pragma once

// JSON at the wire: nlohmann's ordered_json keeps keys in the order they were written, which
// the peer protocol fixes, and writes non-ASCII characters as they are.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace tarvex {

using Json = nlohmann::ordered_json;

// The object in text, or nothing when the text is not one JSON object. Never throws. The
// text is taken to be UTF-8 (peer lines are checked before they get here).
std::optional<Json> parseJsonObject(QByteArrayView utf8);
// Which string members of the objects directly inside the root hold Base64 to be taken as the
// bytes it stands for: asked with the root's members read so far, the object's key in the root
// and the member's key. Such a string that is strict Base64 becomes a binary value, decoded in
// the one pass that finds its end; any other stays a string.
using JsonBase64Members = std::function<bool(const Json &root, std::string_view object, std::string_view key)>;
std::optional<Json> parseJsonObject(QByteArrayView utf8, const JsonBase64Members &base64Members);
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
