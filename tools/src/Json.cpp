/*
 * Implements key lookup, serialization and strict parsing for Json. Arrays and objects share one
 * vector of key/value pairs, so set and find scan it linearly and keep insertion order. dump
 * starts dumpTo at depth 0, and dumpTo recurses into children, using appendEscaped, appendNumber
 * and newline for the tokens and the indentation. parse runs a Parser that reads one value and
 * keeps the first error with its byte offset, then rejects anything after that value except
 * whitespace.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Utf.h"
#include "Util.h"

namespace phost {

// A linear scan means an existing key keeps its first position. Parsing {"a":1,"b":2,"a":3}
// therefore gives the order a, b, with a equal to 3. The returned reference points into items_ and
// lasts only until the next insertion.
Json& Json::set(const std::string& key, Json v) {
    for (auto& kv : items_)
        if (kv.first == key) {
            kv.second = std::move(v);
            return kv.second;
        }
    items_.emplace_back(key, std::move(v));
    return items_.back().second;
}

// Non-objects give nullptr, so an array's empty-string keys are never matched.
const Json* Json::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    for (const auto& kv : items_)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

// The function-local static gives missing keys and non-objects a reference that outlives the call,
// so chained reads such as j["a"]["b"] give null instead of failing.
const Json& Json::operator[](std::string_view key) const {
    static const Json null;
    const Json* j = find(key);
    return j ? *j : null;
}

namespace {

void appendEscaped(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Whole values below 1e15 print without a fraction or exponent, so 48000.0 prints as "48000".
// Other values use 17 significant digits, which is enough for strtod to read back the same double.
void appendNumber(std::string& out, double d) {
    if (!std::isfinite(d)) {  // JSON has no NaN/Inf
        out += "null";
        return;
    }
    char buf[40];
    if (d == std::floor(d) && std::fabs(d) < 1e15)
        std::snprintf(buf, sizeof buf, "%.0f", d);
    else
        std::snprintf(buf, sizeof buf, "%.17g", d);
    out += buf;
}

// An indent of 0 or less gives compact single-line output. Otherwise depth × indent spaces follow
// the newline, so indent 2 at depth 3 gives 6 spaces.
void newline(std::string& out, int indent, int depth) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
}

}  // namespace

// Empty containers print as {} or [] with nothing between the brackets. Each element gets a
// separating comma, then a newline at depth+1. The closing bracket returns to the caller's depth,
// and object keys use ": " when indenting and ":" when compact.
void Json::dumpTo(std::string& out, int indent, int depth) const {
    switch (kind_) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::Bool:
            out += bool_ ? "true" : "false";
            break;
        case Kind::Number:
            appendNumber(out, num_);
            break;
        case Kind::String:
            appendEscaped(out, str_);
            break;
        case Kind::Array:
        case Kind::Object: {
            const bool obj = kind_ == Kind::Object;
            out += obj ? '{' : '[';
            if (items_.empty()) {
                out += obj ? '}' : ']';
                break;
            }
            bool first = true;
            for (const auto& kv : items_) {
                if (!first) out += ',';
                first = false;
                newline(out, indent, depth + 1);
                if (obj) {
                    appendEscaped(out, kv.first);
                    out += indent > 0 ? ": " : ":";
                }
                kv.second.dumpTo(out, indent, depth + 1);
            }
            newline(out, indent, depth);
            out += obj ? '}' : ']';
            break;
        }
    }
}

// The default indent of 2 gives multi-line output, and dump(0) gives one compact line.
std::string Json::dump(int indent) const {
    std::string out;
    dumpTo(out, indent, 0);
    return out;
}

namespace {

// s is the whole input and i is the read cursor, which only moves forward. err holds the first
// failure message.
struct Parser {
    std::string_view s;
    size_t i = 0;
    std::string err;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Only the first message is kept, because each caller also returns false as the failure
    // propagates up. The offset is the cursor position at the point of failure.
    bool fail(const char* what) {
        if (err.empty()) err = std::string(what) + " at offset " + std::to_string(i);
        return false;
    }
    bool literal(std::string_view lit) {
        if (s.substr(i, lit.size()) != lit) return fail("bad literal");
        i += lit.size();
        return true;
    }
    // Reads exactly four hex digits, in either case, and advances i past them. The value is built
    // one nibble at a time by shifting.
    bool hex4(uint32_t& v) {
        if (i + 4 > s.size()) return fail("short \\u escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("bad \\u escape");
        }
        return true;
    }
    // Decodes escapes into out, and the closing quote ends the string. Raw control bytes below
    // 0x20 are rejected, while other bytes are copied without checking their encoding.
    bool string(std::string& out) {
        if (i >= s.size() || s[i] != '"') return fail("expected string");
        ++i;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) break;
            char e = s[i++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i, 2) == "\\u") {
                        i += 2;
                        uint32_t lo = 0;
                        if (!hex4(lo)) return false;
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            // A high surrogate without its pair: one replacement, then the
                            // second escape on its own.
                            fw::appendUtf8(out, fw::kUtfReplacement);
                            // The second escape is decoded as a code point on its own. If it is
                            // also a high surrogate, it is not paired with any escape that follows
                            // it.
                            cp = lo;
                        }
                    }
                    // Unpaired surrogates become U+FFFD: the result is always valid UTF-8.
                    fw::appendUtf8(out, cp);
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    // The depth limit of 64 bounds the recursion, so deeply nested input fails with an error
    // instead of exhausting the stack. The first non-whitespace character chooses the kind of
    // value.
    bool value(Json& out, int depth) {
        if (depth > 64) return fail("nesting too deep");
        ws();
        if (i >= s.size()) return fail("unexpected end");
        char c = s[i];
        if (c == '{') {
            ++i;
            out = Json::object();
            ws();
            if (i < s.size() && s[i] == '}') {
                ++i;
                return true;
            }
            for (;;) {
                ws();
                std::string key;
                // Keys must be strings. A trailing comma, as in {"a":1,}, fails here with
                // "expected string".
                if (!string(key)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return fail("expected ':'");
                ++i;
                Json v;
                if (!value(v, depth + 1)) return false;
                // A repeated key replaces the earlier value through set, so the last value wins.
                out.set(key, std::move(v));
                ws();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    ++i;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            ++i;
            out = Json::array();
            ws();
            if (i < s.size() && s[i] == ']') {
                ++i;
                return true;
            }
            for (;;) {
                Json v;
                if (!value(v, depth + 1)) return false;
                out.push(std::move(v));
                ws();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    ++i;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            std::string str;
            if (!string(str)) return false;
            out = Json(std::move(str));
            return true;
        }
        if (c == 't') {
            if (!literal("true")) return false;
            out = Json(true);
            return true;
        }
        if (c == 'f') {
            if (!literal("false")) return false;
            out = Json(false);
            return true;
        }
        if (c == 'n') {
            if (!literal("null")) return false;
            out = Json();
            return true;
        }
        // The scan greedily takes digits, signs, dots and exponent letters, then strtod must
        // consume the whole span. For example, "1-2" is taken as one token, and strtod stops at
        // the '-', so it fails as a bad number.
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t start = i;
            if (s[i] == '-') ++i;
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
                                    s[i] == '+' || s[i] == '-'))
                ++i;
            std::string num(s.substr(start, i - start));
            char* end = nullptr;
            double d = std::strtod(num.c_str(), &end);
            if (end != num.c_str() + num.size()) return fail("bad number");
            out = Json(d);
            return true;
        }
        return fail("unexpected character");
    }
};

}  // namespace

// The value is parsed into a temporary, so out is left untouched on failure. error is written only
// when parsing fails. For example, "1 2" fails with trailing characters at offset 2.
bool Json::parse(std::string_view text, Json& out, std::string& error) {
    Parser p{text, 0, {}};
    Json v;
    if (!p.value(v, 0)) {
        error = p.err;
        return false;
    }
    p.ws();
    if (p.i != text.size()) {
        error = "trailing characters at offset " + std::to_string(p.i);
        return false;
    }
    out = std::move(v);
    return true;
}

}  // namespace phost
