#include "json.h"

#include "base64.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>

// Peer lines carry megabytes of Base64 in one JSON string (file chunks, images). A general
// parser and printer go character by character through those strings; this one copies runs of
// plain characters in one go and leaves the rest (numbers, escapes) to the same rules.

namespace tarvex {

namespace {

constexpr int kMaxDepth = 128; // hostile nesting must not exhaust the stack
constexpr std::size_t kIndexedFrom = 16; // keys before an object's keys are indexed

bool isPlain(unsigned char c)
{
    return c != '"' && c != '\\' && c >= 0x20;
}

// The end of the run of plain characters that starts at p. Long runs (a file chunk's Base64 is
// megabytes of them) are tested 16 bytes at a time in the compiler's vector types, which become
// the baseline vector instructions of x86-64 and arm64 (wider ones would be emulated, slowly);
// then eight at a time (a byte equal to '"' or '\\', or below
// 0x20, sets its high bit in hit); the word with the first such byte is finished one byte at a
// time.
const char *plainRunEnd(const char *p, const char *end)
{
    typedef unsigned char Block __attribute__((vector_size(16)));
    while (end - p >= 16) {
        Block block;
        std::memcpy(&block, p, sizeof block);
        const auto hit = (block == '"') | (block == '\\') | (block < 0x20);
        uint64_t lanes[2];
        std::memcpy(lanes, &hit, sizeof lanes);
        if (lanes[0] | lanes[1])
            break;
        p += 16;
    }
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        const uint64_t quote = word ^ (kOnes * '"');
        const uint64_t backslash = word ^ (kOnes * '\\');
        const uint64_t hit = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)
                             | ((word - kOnes * 0x20) & ~word);
        if (hit & kHighs)
            break;
        p += 8;
    }
    while (p < end && isPlain(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

class Parser
{
public:
    Parser(const char *begin, const char *end, const JsonBase64Members *base64Members)
        : m_p(begin), m_end(end), m_base64Members(base64Members)
    {
    }

    bool parseDocument(Json &out)
    {
        skipSpace();
        if (!parseValue(out, 0))
            return false;
        skipSpace();
        return m_p == m_end;
    }

private:
    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    bool literal(const char *word)
    {
        const size_t n = std::strlen(word);
        if (size_t(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0)
            return false;
        m_p += n;
        return true;
    }

    bool parseValue(Json &out, int depth)
    {
        if (m_p == m_end || depth > kMaxDepth)
            return false;
        switch (*m_p) {
        case '{':
            return parseObject(out, depth + 1);
        case '[':
            return parseArray(out, depth + 1);
        case '"': {
            std::string text;
            if (!parseString(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            return parseNumber(out);
        }
    }

    bool parseObject(Json &out, int depth)
    {
        ++m_p; // '{'
        out = Json::object();
        skipSpace();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        // The ordered object finds a key by looking at every key before it: past a few keys an
        // index of the positions keeps a many-key object linear.
        std::unordered_map<std::string, std::size_t> positions;
        auto &members = out.get_ref<Json::object_t &>();
        if (depth == 1)
            m_root = &out;
        while (true) {
            skipSpace();
            std::string key;
            if (m_p == m_end || *m_p != '"' || !parseString(key))
                return false;
            skipSpace();
            if (m_p == m_end || *m_p++ != ':')
                return false;
            skipSpace();
            Json value;
            if (depth == 1)
                m_rootKey = &key;
            // Depth 2 is also an object in a root array, which has no root object to ask with.
            const bool base64 = depth == 2 && m_base64Members && m_root && m_p < m_end && *m_p == '"'
                                && (*m_base64Members)(*m_root, *m_rootKey, key);
            if (!(base64 && parseBase64String(value)) && !parseValue(value, depth))
                return false;
            // A repeated key keeps its first place and the last value.
            if (members.size() < kIndexedFrom) {
                out[key] = std::move(value);
            } else {
                if (positions.empty())
                    for (std::size_t i = 0; i < members.size(); ++i)
                        positions.emplace((members.begin() + i)->first, i);
                const auto [at, added] = positions.try_emplace(key, members.size());
                if (added)
                    members.emplace_back(std::move(key), std::move(value));
                else
                    (members.begin() + at->second)->second = std::move(value);
            }
            skipSpace();
            if (m_p == m_end)
                return false;
            const char next = *m_p++;
            if (next == '}')
                return true;
            if (next != ',')
                return false;
        }
    }

    bool parseArray(Json &out, int depth)
    {
        ++m_p; // '['
        out = Json::array();
        skipSpace();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        while (true) {
            skipSpace();
            Json value;
            if (!parseValue(value, depth))
                return false;
            out.push_back(std::move(value));
            skipSpace();
            if (m_p == m_end)
                return false;
            const char next = *m_p++;
            if (next == ']')
                return true;
            if (next != ',')
                return false;
        }
    }

    bool hex4(unsigned &value)
    {
        if (m_end - m_p < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_p++;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    static void appendUtf8(std::string &out, unsigned code)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    bool parseUnicodeEscape(std::string &out)
    {
        unsigned code = 0;
        if (!hex4(code))
            return false;
        if (code >= 0xDC00 && code <= 0xDFFF)
            return false; // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                return false;
            m_p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, code);
        return true;
    }

    bool parseEscape(std::string &out)
    {
        if (m_p == m_end)
            return false;
        switch (*m_p++) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': return parseUnicodeEscape(out);
        default: return false;
        }
    }

    bool parseString(std::string &out)
    {
        ++m_p; // opening quote
        while (m_p < m_end) {
            const char *run = m_p;
            m_p = plainRunEnd(m_p, m_end);
            out.append(run, size_t(m_p - run));
            if (m_p == m_end)
                return false;
            const char c = *m_p++;
            if (c == '"')
                return true;
            if (c != '\\' || !parseEscape(out))
                return false; // a raw control character, or a bad escape
        }
        return false;
    }

    // A string of strict Base64 as the bytes it holds. Its text then has no escapes (the
    // alphabet has no backslash), so the first quote ends it. False, and nothing read, for any
    // other string.
    bool parseBase64String(Json &out)
    {
        const char *text = m_p + 1;
        const auto *quote = static_cast<const char *>(std::memchr(text, '"', size_t(m_end - text)));
        if (!quote)
            return false;
        Json::binary_t::container_type bytes;
        if (!base64::decodeStrictInto(QByteArrayView(text, quote - text), bytes))
            return false;
        out = Json::binary(std::move(bytes));
        m_p = quote + 1;
        return true;
    }

    bool parseNumber(Json &out)
    {
        const char *start = m_p;
        if (m_p < m_end && *m_p == '-')
            ++m_p;
        if (m_p == m_end || !(*m_p >= '0' && *m_p <= '9'))
            return false;
        if (*m_p == '0')
            ++m_p;
        else
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        bool integral = true;
        if (m_p < m_end && *m_p == '.') {
            integral = false;
            ++m_p;
            if (m_p == m_end || !(*m_p >= '0' && *m_p <= '9'))
                return false;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !(*m_p >= '0' && *m_p <= '9'))
                return false;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        return integral ? integer(start, out) : real(start, out);
    }

    bool integer(const char *start, Json &out)
    {
        if (*start == '-') {
            int64_t value = 0;
            if (std::from_chars(start, m_p, value).ec == std::errc()) {
                out = value;
                return true;
            }
        } else {
            uint64_t value = 0;
            if (std::from_chars(start, m_p, value).ec == std::errc()) {
                out = value;
                return true;
            }
        }
        return real(start, out); // beyond 64 bits: a double, as other parsers do
    }

    bool real(const char *start, Json &out)
    {
        double value = 0;
        const auto result = std::from_chars(start, m_p, value);
        if (result.ec == std::errc::result_out_of_range) {
            // from_chars leaves value alone here. A number too large for a double has no right
            // value and is refused, as other parsers refuse it; one too small is zero, signed.
            if (decimalMagnitude(start, m_p) > 0)
                return false;
            out = *start == '-' ? -0.0 : 0.0;
            return true;
        }
        if (result.ec != std::errc())
            return false;
        out = value;
        return true;
    }

    // m with 10^(m-1) <= |x| < 10^m for the number written in [p, end), x not zero: only its
    // sign is asked for, of numbers beyond a double's range (m > 308 or m < -322).
    static int64_t decimalMagnitude(const char *p, const char *end)
    {
        constexpr int64_t kSaturated = int64_t(1) << 40; // far beyond any double's exponent
        auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        if (*p == '-')
            ++p;
        int64_t magnitude = 0;
        bool significant = false; // a non-zero digit was seen
        for (; p < end && isDigit(*p); ++p) {
            significant = significant || *p != '0';
            magnitude += significant;
        }
        if (p < end && *p == '.')
            for (++p; p < end && isDigit(*p); ++p) {
                if (!significant && *p == '0')
                    --magnitude;
                significant = significant || *p != '0';
            }
        if (p == end)
            return magnitude;
        ++p; // 'e' or 'E'
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        int64_t exponent = 0;
        for (; p < end; ++p)
            exponent = std::min(exponent * 10 + (*p - '0'), kSaturated);
        return magnitude + (negative ? -exponent : exponent);
    }

    const char *m_p;
    const char *m_end;
    const JsonBase64Members *m_base64Members;
    const Json *m_root = nullptr; // with the members read so far
    const std::string *m_rootKey = nullptr; // of the root's member being read
};

void dumpString(const std::string &text, QByteArray &out)
{
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        const char *run = p;
        p = plainRunEnd(p, end);
        out.append(run, p - run);
        if (p == end)
            break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
    }
    out.append('"');
}

void dumpValue(const Json &value, QByteArray &out)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out.append('{');
        bool first = true;
        for (const auto &[key, member] : value.items()) {
            if (!first)
                out.append(',');
            first = false;
            dumpString(key, out);
            out.append(':');
            dumpValue(member, out);
        }
        out.append('}');
        return;
    }
    case Json::value_t::array: {
        out.append('[');
        bool first = true;
        for (const Json &element : value) {
            if (!first)
                out.append(',');
            first = false;
            dumpValue(element, out);
        }
        out.append(']');
        return;
    }
    case Json::value_t::string:
        dumpString(value.get_ref<const std::string &>(), out);
        return;
    default: {
        // Numbers, booleans and null in the library's own spelling.
        const std::string scalar = value.dump();
        out.append(scalar.data(), qsizetype(scalar.size()));
    }
    }
}

qsizetype sizeHint(const Json &value)
{
    if (value.is_string())
        return qsizetype(value.get_ref<const std::string &>().size()) + 2;
    if (!value.is_structured())
        return 8;
    qsizetype total = 2;
    for (const auto &[key, member] : value.items())
        total += qsizetype(key.size()) + 4 + sizeHint(member);
    return total;
}

} // namespace

namespace {

std::optional<Json> parseObjectWith(QByteArrayView utf8, const JsonBase64Members *base64Members)
{
    Json value;
    Parser parser(utf8.data(), utf8.data() + utf8.size(), base64Members);
    if (!parser.parseDocument(value) || !value.is_object())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<Json> parseJsonObject(QByteArrayView utf8)
{
    return parseObjectWith(utf8, nullptr);
}

std::optional<Json> parseJsonObject(QByteArrayView utf8, const JsonBase64Members &base64Members)
{
    return parseObjectWith(utf8, base64Members ? &base64Members : nullptr);
}

QByteArray dumpJson(const Json &value)
{
    QByteArray out;
    out.reserve(sizeHint(value) + 16);
    dumpValue(value, out);
    return out;
}

std::optional<QString> jsonString(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const std::string &text = it->get_ref<const std::string &>();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

const Json *jsonObject(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || !it->is_object() ? nullptr : &*it;
}

} // namespace tarvex
