// A small JSON reader and writer for the event lines of isp-cli --json and
// the station's own output. Reads one value (objects, arrays, strings with
// every escape, numbers, true, false, null); members are looked up by name,
// so their order and any unknown ones do not matter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace isp::station {

class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Json() = default;
  static Json Null() { return Json(); }
  static Json Bool(bool b);
  static Json Number(double n);
  static Json String(std::string s);
  static Json Array(std::vector<Json> items);
  // Members keep their order; a later member of the same name replaces
  // the earlier one when looked up.
  static Json Object(std::vector<std::pair<std::string, Json>> members);

  Kind kind() const { return kind_; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // A member of an object, or nullptr (also for any other kind).
  const Json* Get(std::string_view name) const;
  // Typed member access with a fallback.
  std::string Text(std::string_view name, std::string fallback = {}) const;
  std::optional<std::int64_t> Integer(std::string_view name) const;
  std::optional<bool> Flag(std::string_view name) const;

  const std::string& str() const { return text_; }
  double number() const { return number_; }
  bool boolean() const { return bool_; }
  const std::vector<Json>& items() const { return items_; }
  const std::vector<std::pair<std::string, Json>>& members() const { return members_; }
  std::vector<std::pair<std::string, Json>>& members() { return members_; }

  // Compact text (no blanks), strings escaped for JSON.
  std::string Dump() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

// One JSON value filling `text` (blanks around it allowed); nullopt when it
// is not valid JSON or nests deeper than 64 levels.
std::optional<Json> ParseJson(std::string_view text);

// A JSON string literal (with quotes) of bytes taken as UTF-8; bytes that
// are no valid UTF-8 become U+FFFD.
std::string JsonQuote(std::string_view text);

}  // namespace isp::station
