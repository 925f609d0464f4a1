// A small regular-expression adapter over UTF-8 texts (PCRE2 through QRegularExpression).
//
// Patterns use PCRE2 syntax with lazy quantifiers. `\d` matches the ASCII digits only,
// and "." never matches a line break of any kind (LF, CR, VT, FF, NEL, U+2028, U+2029),
// so text written on separate lines is matched line by line.
//
// A Regex is immutable after Create; one instance is used by one thread at a time
// (make one per use: compiling a short pattern is cheap).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tablebot::platform {

class Regex {
 public:
  // nullopt when the pattern does not compile.
  static std::optional<Regex> Create(std::string_view pattern);

  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  ~Regex();

  // Calls `on_match` with the whole text of each successive, non-overlapping match,
  // searching from the start of `text`; stops early when `on_match` returns false.
  void ForEachMatch(std::string_view text,
                    const std::function<bool(const std::string& match)>& on_match) const;
  // Every match of ForEachMatch, in order.
  std::vector<std::string> FindAll(std::string_view text) const;
  // The first match, or nullopt.
  std::optional<std::string> FirstMatch(std::string_view text) const;
  bool IsMatch(std::string_view text) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tablebot::platform
