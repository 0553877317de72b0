/*
 * Turns JSON text into a tree of Json values and back. ParseJson hands the text to a Reader, a
 * recursive descent parser whose methods share one cursor, i_, into a view of the caller's text:
 * Value looks at the next character and passes control to the method for that kind, which leaves
 * the cursor just past what it read. The first false ends the whole parse, so nothing rewinds the
 * cursor. In the other direction Dump walks the tree and sends strings and member names through
 * JsonQuote, which also replaces bytes that are not UTF-8.
 */
#include "json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace isp::station {

namespace {

// The outermost value has depth 0 and each array or object around a value adds one, so a value at
// depth 64 is still read and one at depth 65 is refused. This bounds the recursion, and with it
// the stack that nested input can use.
constexpr int kMaxDepth = 64;

// Holds a view of the text, not a copy, so the text must outlive the Reader. Good for one Document
// call, as the cursor is not reset.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  std::optional<Json> Document() {
    Json v;
    if (!Value(v, 0)) return std::nullopt;
    // Blanks go before the end check, so "1 " is accepted while "1 2" gives nullopt.
    Blanks();
    if (i_ != t_.size()) return std::nullopt;
    return v;
  }

 private:
  void Blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }

  // Moves the cursor only on a full match. Near the end substr returns fewer characters, so a
  // cut-off "tru" just compares unequal. What follows the word is not looked at here: the x of
  // "truex" is refused by the caller that expects a comma, a bracket or the end.
  bool Literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Value(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    Blanks();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{') return ObjectValue(out, depth);
    if (c == '[') return ArrayValue(out, depth);
    if (c == '"') {
      std::string s;
      if (!StringValue(s)) return false;
      out = Json::String(std::move(s));
      return true;
    }
    if (Literal("true")) {
      out = Json::Bool(true);
      return true;
    }
    if (Literal("false")) {
      out = Json::Bool(false);
      return true;
    }
    if (Literal("null")) {
      out = Json::Null();
      return true;
    }
    // Whatever is left must be a number. The ] after the comma in [1,] ends up here too and fails
    // for want of a digit.
    return NumberValue(out);
  }

  // Expects the cursor on the opening brace, which Value has checked. Members gather in a local
  // vector and reach out only at the closing brace; duplicate names are all kept, in their order.
  bool ObjectValue(Json& out, int depth) {
    ++i_;  // '{'
    std::vector<std::pair<std::string, Json>> members;
    Blanks();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      out = Json::Object(std::move(members));
      return true;
    }
    for (;;) {
      Blanks();
      std::string name;
      // The quote must be checked here because StringValue skips its first character unseen. This
      // also refuses a brace straight after a comma.
      if (i_ >= t_.size() || t_[i_] != '"' || !StringValue(name)) return false;
      Blanks();
      if (i_ >= t_.size() || t_[i_] != ':') return false;
      ++i_;
      Json v;
      if (!Value(v, depth + 1)) return false;
      members.emplace_back(std::move(name), std::move(v));
      Blanks();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (t_[i_] != '}') return false;
      ++i_;
      out = Json::Object(std::move(members));
      return true;
    }
  }

  bool ArrayValue(Json& out, int depth) {
    ++i_;  // '['
    std::vector<Json> items;
    Blanks();
    // The empty array needs its own case: the loop below starts with a value and would refuse the
    // bracket.
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      out = Json::Array(std::move(items));
      return true;
    }
    for (;;) {
      Json v;
      if (!Value(v, depth + 1)) return false;
      items.push_back(std::move(v));
      Blanks();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (t_[i_] != ']') return false;
      ++i_;
      out = Json::Array(std::move(items));
      return true;
    }
  }

  // The lead byte carries the top bits and each further byte six more: 0xE9 gives 0xC0 | 3 and
  // 0x80 | 0x29, the bytes C3 A9. Surrogates are not checked here; StringValue has resolved them
  // before the call.
  static void PutUtf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Builds the value from the highest digit down: "00e9" goes through 0, 0, 0xE to 0xE9. On a bad
  // digit the cursor and v stay part-way, which is harmless only because the parse ends there.
  bool Hex4(std::uint32_t& v) {
    if (i_ + 4 > t_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool StringValue(std::string& s) {
    ++i_;  // '"'
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '"') return true;
      // Control characters must come escaped. Without the cast, bytes from 0x80 up would be
      // negative where char is signed, and all non-ASCII text would be refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        s += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          s += e;
          break;
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            if (t_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high one before it has no UTF-8 form, so U+FFFD stands in
            // for it.
            cp = 0xFFFD;
          }
          PutUtf8(s, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Settles the extent and form of the number before strtod sees it, so that spellings strtod
  // would take by itself, such as hex, "inf" or "nan", are refused. Digits are required before the
  // point, after it and in the exponent: "-", "1." and "1e" fail.
  bool NumberValue(Json& out) {
    const std::size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    const std::size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    if (i_ == digits) return false;
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      const std::size_t frac = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      if (i_ == frac) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      const std::size_t exp = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      if (i_ == exp) return false;
    }
    // strtod needs a terminating zero, which a view does not promise. A number too large, such as
    // 1e999, becomes infinity; Integer refuses that and Dump writes it as null.
    const std::string text(t_.substr(start, i_ - start));
    out = Json::Number(std::strtod(text.c_str(), nullptr));
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Comes before the loop so that a sequence cut off by the end of the text is not read past it.
  if (i + n > s.size()) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 86 92 goes through 0x2 and 0x86 to 0x2192.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

Json Json::Bool(bool b) {
  Json j;
  j.kind_ = Kind::Bool;
  j.bool_ = b;
  return j;
}

Json Json::Number(double n) {
  Json j;
  j.kind_ = Kind::Number;
  j.number_ = n;
  return j;
}

Json Json::String(std::string s) {
  Json j;
  j.kind_ = Kind::String;
  j.text_ = std::move(s);
  return j;
}

Json Json::Array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::Array;
  j.items_ = std::move(items);
  return j;
}

Json Json::Object(std::vector<std::pair<std::string, Json>> members) {
  Json j;
  j.kind_ = Kind::Object;
  j.members_ = std::move(members);
  return j;
}

// Runs through all members without stopping at a match, which is what makes the last duplicate
// win. The pointer leads into this object's own members and is good only while they stay
// unchanged.
const Json* Json::Get(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : members_)
    if (k == name) found = &v;
  return found;
}

// The fallback also stands in for a member of another kind, null included; an empty string is
// returned as it is.
std::string Json::Text(std::string_view name, std::string fallback) const {
  const Json* v = Get(name);
  if (v == nullptr || v->kind_ != Kind::String) return fallback;
  return v->text_;
}

std::optional<std::int64_t> Json::Integer(std::string_view name) const {
  const Json* v = Get(name);
  if (v == nullptr || v->kind_ != Kind::Number) return std::nullopt;
  const double n = v->number_;
  // Refuses fractions instead of rounding them. The limit lies below 2^53, up to which a double
  // holds every whole number exactly, and keeps the cast in range.
  if (!std::isfinite(n) || n != std::floor(n) || std::fabs(n) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

std::optional<bool> Json::Flag(std::string_view name) const {
  const Json* v = Get(name);
  if (v == nullptr || v->kind_ != Kind::Bool) return std::nullopt;
  return v->bool_;
}

std::string Json::Dump() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return bool_ ? "true" : "false";
    case Kind::Number: {
      if (!std::isfinite(number_)) return "null";
      // Whole numbers go through an integer so that 1000000000000000 is not written with an
      // exponent, as %.15g would do.
      if (number_ == std::floor(number_) && std::fabs(number_) < 9.0e15)
        return std::to_string(static_cast<std::int64_t>(number_));
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.15g", number_);
      return buf;
    }
    case Kind::String:
      return JsonQuote(text_);
    case Kind::Array: {
      std::string s = "[";
      for (std::size_t k = 0; k < items_.size(); ++k) {
        if (k != 0) s += ',';
        s += items_[k].Dump();
      }
      return s + "]";
    }
    case Kind::Object: {
      std::string s = "{";
      for (std::size_t k = 0; k < members_.size(); ++k) {
        if (k != 0) s += ',';
        s += JsonQuote(members_[k].first);
        s += ':';
        s += members_[k].second.Dump();
      }
      return s + "}";
    }
  }
  return "null";
}

std::optional<Json> ParseJson(std::string_view text) {
  return Reader(text).Document();
}

std::string JsonQuote(std::string_view text) {
  std::string s = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) {
      // One replacement per bad byte, then a fresh start at the next: E2 86 without its third byte
      // gives two of them.
      s += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      s.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          s += buf;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

}  // namespace isp::station
