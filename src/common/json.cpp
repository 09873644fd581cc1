/*
 * Turns JSON text into typed fields, and Value trees into JSON text. For reading, parse() repairs
 * the text's encoding and feeds a SAX parser whose events build a tree with case-variant keys
 * already merged; decodeObject() then walks one object of that tree, pairs its keys with Fields
 * and stores each matched value through the pointer in its Field, or hands it to a Nested
 * function. Both steps fold keys with the same function, so they agree on which keys are equal.
 * Writing is one recursive walk that appends to a string, and a failure anywhere discards the
 * whole text.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/encoding.h"
#include "common/strings.h"

namespace floe::json {

namespace {

using nlohmann::json;

// Nesting deeper than this is refused, as Go's decoder does.
constexpr size_t kMaxDepth = 10000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the four hex digits of a \u escape at text[i..i+4); -1 when they are not.
long hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text as Go's decoder would see it: the parser underneath refuses invalid
// UTF-8 and unpaired surrogate escapes, while Go reads both as U+FFFD. Invalid
// bytes outside strings stay invalid (U+FFFD is no JSON token), so syntax
// errors are kept.
std::string normalizeInput(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t r;
      size_t w = decodeRune(text, i, &r);
      // A width of 1 marks a bad byte; a U+FFFD properly encoded in the input is three bytes wide
      // and is copied by the other branch.
      if (r == kRuneError && w == 1) {
        appendRune(out, kRuneError);
      } else {
        out.append(text.substr(i, w));
      }
      i += w;
      continue;
    }
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back('"');
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // An escape inside a string.
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      // A malformed escape gives -1, which lies outside the surrogate range, so it is copied
      // unchanged below and the parser gets to reject it.
      long v = hex4(text, i + 2);
      if (v >= 0xD800 && v <= 0xDFFF) {
        bool paired = false;
        if (v < 0xDC00 && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
          long lo = hex4(text, i + 8);
          paired = lo >= 0xDC00 && lo <= 0xDFFF;
        }
        if (paired) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
    }
    // Any other escape: copy the backslash and the escaped byte together so
    // that \" does not end the string.
    out.push_back('\\');
    ++i;
    // A non-ASCII byte after the backslash is left to the next round, which checks its UTF-8; a
    // backslash at the very end is copied alone.
    if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

// Folds a key for case-insensitive matching as Go's decoder does for ASCII
// field names: ASCII letters, and the two non-ASCII runes that fold to ASCII
// letters (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s).
std::string foldKey(std::string_view k) {
  // Other non-ASCII runes are kept as they are, so "É" and "é" stay different keys, while "ID" and
  // "Id" both become "id".
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size();) {
    unsigned char c = static_cast<unsigned char>(k[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    char32_t r;
    size_t w = decodeRune(k, i, &r);
    if (r == 0x212A) {
      out.push_back('k');
    } else if (r == 0x17F) {
      out.push_back('s');
    } else {
      out.append(k.substr(i, w));
    }
    i += w;
  }
  return out;
}

// Renders one byte in single quotes for an error message by swapping the double quotes that
// quote() puts round it. The two quote characters come first because they are escaped differently
// in the two styles.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Builds the document. Keys of one object that differ only in letter case
// stand for the same field: the later one replaces the earlier, and a later
// null leaves the earlier value in place, so that the tree keeps what Go's
// decoder would have left in the field.
class Builder {
 public:
  json root;
  std::string error;
  size_t errorPos = 0;

  // The library's SAX parser calls these events, and a false result stops the parse. Scalars go
  // through put() and containers through open(); each lands in the container on top of stack_.
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    errorPos = position;
    error = ex.what();
    return false;
  }

 private:
  // One open container. node points into the tree under root and stays valid because only the
  // innermost container grows: an array gets no further element, which could move its storage,
  // until the child container in it is closed.
  struct Frame {
    json* node;
    std::string key;
    std::unordered_map<std::string, std::string> folded;  // folded key -> key as stored
  };
  std::vector<Frame> stack_;

  // Places a value at root, at the end of the open array or under the pending key, and returns its
  // address. The result is null only for a dropped null value, so open(), which passes containers,
  // always gets an address.
  json* insert(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    std::string fk = foldKey(f.key);
    auto it = f.folded.find(fk);
    if (it != f.folded.end()) {
      if (v.is_null()) return nullptr;  // null keeps what an earlier key set
      // Example: {"Name":"a","name":"b"} loses the entry "Name" and keeps "name" with "b"; had the
      // second value been null, "Name" would still hold "a".
      if (it->second != f.key) f.node->erase(it->second);
      it->second = f.key;
    } else {
      f.folded.emplace(std::move(fk), f.key);
    }
    json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(json v) {
    insert(std::move(v));
    return true;
  }

  bool open(json container) {
    // The size is the number of containers already open, so 10000 nested arrays pass and the next
    // opening bracket is refused.
    if (stack_.size() >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    json* p = insert(std::move(container));
    stack_.push_back(Frame{p, {}, {}});
    return true;
  }
};

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// Numbers are shown with their value, as in "cannot unmarshal number 1.5 into field size of type
// int64". The field's length is passed along because a string_view need not end in a zero byte.
Error typeError(const json& v, std::string_view field, const char* type) {
  std::string what = kindName(v);
  if (v.is_number()) what += " " + v.dump();
  return Error(strf("json: cannot unmarshal %s into field %.*s of type %s", what.c_str(),
                    static_cast<int>(field.size()), field.data(), type));
}

Status assign(const Field& f, const json& v) {
  if (v.is_null()) return okStatus();
  if (auto p = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) return typeError(v, f.name, "string");
    **p = v.get_ref<const std::string&>();
  } else if (auto p = std::get_if<int64_t*>(&f.target)) {
    // The library stores integers without a minus sign as unsigned, and is_number_integer() is
    // true for both kinds, so the unsigned test comes first. 9223372036854775807 fits and one more
    // is refused; 1.0 is a floating-point number and fails in the last branch.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(v, f.name, "int64");
      **p = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      **p = v.get<int64_t>();
    } else {
      return typeError(v, f.name, "int64");
    }
  } else if (auto p = std::get_if<bool*>(&f.target)) {
    if (!v.is_boolean()) return typeError(v, f.name, "bool");
    **p = v.get<bool>();
  } else if (auto p = std::get_if<double*>(&f.target)) {
    if (!v.is_number()) return typeError(v, f.name, "float64");
    double d = v.get<double>();
    if (!std::isfinite(d)) return typeError(v, f.name, "float64");
    **p = d;
  } else if (auto p = std::get_if<Nested>(&f.target)) {
    if (*p) return (*p)(v);
  }
  return okStatus();
}

// ---- writing ----

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advanced before the switch, because the continue statements in it go straight to the next
      // round of the loop.
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        appendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t r;
    size_t w = decodeRune(s, i, &r);
    if (r == kRuneError && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

// Appends v, calling itself for nested values. On false, err holds the reason and out still has
// the part written so far, which the caller must throw away.
bool appendValue(std::string& out, const Value& v, std::string* err) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) {
            *err = "json: unsupported value: " + formatFloat(x);
            return false;
          }
          out += formatFloat(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, x);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          out.push_back('[');
          bool first = true;
          for (const auto& e : x) {
            if (!first) out.push_back(',');
            first = false;
            if (!appendValue(out, e, err)) return false;
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out.push_back(',');
            first = false;
            appendString(out, k);
            out.push_back(':');
            if (!appendValue(out, e, err)) return false;
          }
          out.push_back('}');
        }
        return true;
      },
      v.variant());
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isJsonSpace(text[start])) ++start;
  if (start == text.size()) return Error("EOF");
  std::string input = normalizeInput(text);
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(input.begin(), input.end(), &b, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& e) {
    return Error(strf("invalid JSON: %s", e.what()));
  }
  if (ok) return std::move(b.root);
  // open() ended this parse without a parse_error() event, so errorPos was not set and cannot be
  // used as below.
  if (b.error == "exceeded max depth") return Error(b.error);
  // The parser reports the count of bytes read, the offending one included.
  if (b.errorPos >= input.size() && b.error.find("end of input") != std::string::npos) {
    return Error("unexpected EOF");
  }
  // Example: for "  x" the parser has read 3 bytes, so at is 2, which equals start: no value had
  // begun yet.
  size_t at = b.errorPos > 0 ? b.errorPos - 1 : 0;
  if (at >= input.size()) return Error("unexpected EOF");
  if (at == start) return Error("invalid character " + quoteChar(input[at]) + " looking for beginning of value");
  return Error("invalid character " + quoteChar(input[at]) + " in JSON text");
}

Status decodeObject(const nlohmann::json& value, std::initializer_list<Field> fields) {
  if (value.is_null()) return okStatus();
  if (!value.is_object()) {
    return Error(strf("json: cannot unmarshal %s into an object", kindName(value)));
  }
  // The library's default object type iterates in sorted key order, so this is the first error by
  // key, not by place in the text.
  std::optional<Error> first;
  for (const auto& [key, v] : value.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    // Folding is tried only after the exact names, so two fields that differ just in letter case
    // can each get their own key.
    if (!match) {
      std::string fk = foldKey(key);
      for (const Field& f : fields) {
        if (foldKey(f.name) == fk) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    Status s = assign(*match, v);
    if (!s.ok() && !first) first = s.error();
  }
  if (first) return *first;
  return okStatus();
}

Status decode(std::string_view text, std::initializer_list<Field> fields) {
  auto v = parse(text);
  if (!v.ok()) return v.error();
  return decodeObject(*v, fields);
}

// std::map already iterates in key order, so filling the ordered Object is all the sorting needed.
Value Value::map(std::map<std::string, Value> entries) {
  Object o;
  o.reserve(entries.size());
  for (auto& [k, v] : entries) o.emplace_back(k, std::move(v));
  return Value(std::move(o));
}

Result<std::string> tryEncodeCompact(const Value& v) {
  std::string out;
  std::string err;
  if (!appendValue(out, v, &err)) return Error(err);
  return out;
}

Result<std::string> tryEncode(const Value& v) {
  auto r = tryEncodeCompact(v);
  if (!r.ok()) return r;
  r->push_back('\n');
  return r;
}

// A successful text is never empty, as it has at least the line feed, so "" can only mean failure.
std::string encode(const Value& v) {
  auto r = tryEncode(v);
  return r.ok() ? std::move(r).value() : std::string();
}

std::string encodeCompact(const Value& v) {
  auto r = tryEncodeCompact(v);
  return r.ok() ? std::move(r).value() : std::string();
}

std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(d);
  // Zero is below 1e-6 too and has to be excluded, so that it prints as 0 and not as 0e+00.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // The shortest digits that read back as the same double, in scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  if (sci) {
    // A two-digit negative exponent with a leading zero is written short: e-07 -> e-7.
    size_t n = out.size();
    // In 1e-07, n is 5 and e, - and 0 sit at positions 1, 2 and 3; dropping position 3 gives 1e-7.
    // Three-digit exponents do not match, and positive ones are at least 21 here.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
    return out;
  }
  // Written out without an exponent: the same digits, the point moved, and
  // zeros (not the double's exact binary digits) filling up to the point.
  std::string_view text = out;
  std::string fixed;
  if (text.front() == '-') {
    fixed.push_back('-');
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars() accepts a minus sign but not a plus sign, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  if (exp >= 0) {
    // Example: 1234.5 arrives as 1.2345e+03, so digits is 12345; four of them go before the point
    // and the rest after it. 1e+20 has one digit and gets 20 zeros.
    size_t intDigits = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      fixed += digits;
      fixed.append(intDigits - digits.size(), '0');
    } else {
      fixed.append(digits, 0, intDigits);
      fixed.push_back('.');
      fixed.append(digits, intDigits, std::string::npos);
    }
  } else {
    fixed += "0.";
    // Example: 2.5e-04 has exp -4, so three zeros follow the point and then 25, giving 0.00025.
    fixed.append(static_cast<size_t>(-exp - 1), '0');
    fixed += digits;
  }
  return fixed;
}

}  // namespace floe::json
