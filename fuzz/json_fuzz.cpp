// The wire's JSON reader and printer against nlohmann's own parser and dump(), on any bytes.
//
// Both must accept the same objects with the same values (types and bits of doubles
// included) and reject the same texts, except where our reader differs on purpose:
//  - it takes its text to be UTF-8 (lines are checked, or repaired, before they get here), so
//    invalid UTF-8 inside a string is kept as bytes where nlohmann refuses the document (the
//    two are compared in full on valid UTF-8 only);
//  - it refuses nesting deeper than 128 non-empty containers, so a hostile peer cannot exhaust
//    the stack; nlohmann parses without recursion and has no limit;
//  - it does not skip a leading UTF-8 byte order mark, which no peer writes;
//  - it refuses a NUL byte anywhere but escaped, where nlohmann takes a NUL outside a string
//    for the end of the input (for C strings). Such inputs are compared as the text before
//    their first NUL byte, and our reader must refuse the whole.
// Whatever our reader accepts, the printer must write as nlohmann does, and reading that text
// back must give the same value. Asked to take the strings of the root's objects as Base64, it
// must accept the same texts and give the same value, but for those strings that are strict
// Base64, which must be their bytes.

#include "support/fuzz_support.h"

#include "util/base64.h"
#include "util/json.h"

#include <cstring>

using namespace tarvex;

namespace {

constexpr int kMaxDepth = 128; // the reader's documented limit

enum class Integers { sameKind, eitherKind };

// Same value, same type at every level; doubles compared bit for bit (so -0.0 != 0.0). With
// eitherKind an integer may be signed on one side and unsigned on the other: printing "-0"
// gives "0", which reads back unsigned (nlohmann's own dump and parse do the same).
bool strictlyEqual(const Json &a, const Json &b, Integers integers = Integers::sameKind)
{
    if (integers == Integers::eitherKind && a.is_number_integer() && b.is_number_integer())
        return a == b;
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        auto i = a.items().begin();
        auto j = b.items().begin();
        for (; i != a.items().end(); ++i, ++j)
            if (i.key() != j.key() || !strictlyEqual(i.value(), j.value(), integers))
                return false;
        return true;
    }
    case Json::value_t::array:
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!strictlyEqual(a[i], b[i], integers))
                return false;
        return true;
    case Json::value_t::number_float: {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
        return a == b;
    }
}

// Nesting counted in non-empty containers: the measure the reader's limit applies to.
int nonEmptyDepth(const Json &value)
{
    if (!value.is_structured() || value.empty())
        return 0;
    int deepest = 0;
    for (const Json &member : value)
        deepest = std::max(deepest, nonEmptyDepth(member));
    return deepest + 1;
}

// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing above U+10FFFF),
// which is what nlohmann's parser checks inside strings. Invalid bytes outside strings make
// both readers refuse the text anyway.
bool isUtf8(QByteArrayView text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    auto within = [&](int at, unsigned low, unsigned high) {
        return end - p > at && p[at] >= low && p[at] <= high;
    };
    while (p < end) {
        const unsigned c = *p;
        int length = 0;
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = within(1, 0x80, 0xBF) ? 2 : 0;
        else if (c == 0xE0)
            length = within(1, 0xA0, 0xBF) && within(2, 0x80, 0xBF) ? 3 : 0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            length = within(1, 0x80, 0xBF) && within(2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xED)
            length = within(1, 0x80, 0x9F) && within(2, 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xF0)
            length = within(1, 0x90, 0xBF) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
        else if (c >= 0xF1 && c <= 0xF3)
            length = within(1, 0x80, 0xBF) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
        else if (c == 0xF4)
            length = within(1, 0x80, 0x8F) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

// The value with every string of the root's objects that is strict Base64 as its bytes.
Json withBase64AsBytes(Json value)
{
    for (auto &object : value.items()) {
        if (!object.value().is_object())
            continue;
        for (auto &member : object.value().items()) {
            if (!member.value().is_string())
                continue;
            const std::string &text = member.value().get_ref<const std::string &>();
            Json::binary_t::container_type bytes;
            if (base64::decodeStrictInto(QByteArrayView(text.data(), qsizetype(text.size())), bytes))
                member.value() = Json::binary(std::move(bytes));
        }
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView whole(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = whole.indexOf('\0');
    if (nul >= 0)
        fuzz::check(!parseJsonObject(whole), "our reader accepts a NUL byte", fuzz::shown(whole));
    const QByteArrayView text = nul >= 0 ? whole.first(nul) : whole;
    const std::optional<Json> ours = parseJsonObject(text);
    const Json theirs = Json::parse(data, data + size, nullptr, false);
    const bool theirsObject = !theirs.is_discarded() && theirs.is_object();

    if (ours && theirsObject) {
        fuzz::check(strictlyEqual(*ours, theirs), "both read an object, with different values",
                    fuzz::shown(text));
    } else if (ours) {
        fuzz::check(!isUtf8(text), "our reader accepts a document nlohmann refuses",
                    fuzz::shown(text));
    } else if (theirsObject) {
        const bool bom = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0;
        fuzz::check(bom || nonEmptyDepth(theirs) > kMaxDepth,
                    "our reader refuses an object nlohmann reads", fuzz::shown(text));
    }
    if (theirsObject && nonEmptyDepth(theirs) > kMaxDepth)
        fuzz::check(!ours, "our reader accepts nesting beyond its limit", fuzz::shown(text));

    const JsonBase64Members everywhere = [](const Json &, std::string_view, std::string_view) { return true; };
    const std::optional<Json> asBytes = parseJsonObject(text, everywhere);
    fuzz::check(asBytes.has_value() == ours.has_value(), "taking Base64 as bytes changes what is accepted",
                fuzz::shown(text));
    if (ours && asBytes)
        fuzz::check(strictlyEqual(*asBytes, withBase64AsBytes(*ours)),
                    "taking Base64 as bytes gives another value", fuzz::shown(text));

    if (ours) {
        const QByteArray printed = dumpJson(*ours);
        if (isUtf8(text))
            fuzz::check(printed.toStdString() == ours->dump(),
                        "our printer writes other text than nlohmann", fuzz::shown(text));
        const std::optional<Json> again = parseJsonObject(printed);
        fuzz::check(again && strictlyEqual(*again, *ours, Integers::eitherKind),
                    "what the printer writes does not read back the same", fuzz::shown(printed));
    }
    return 0;
}
