// Reading the structured error text that native answers carry in "error".
#pragma once

#include <string>
#include <string_view>

namespace kz::testing {

// The value of the line "<name>=…" of a structured error text; "" when the
// text has no such line.
inline std::string ErrorTextValue(std::string_view text, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find("###\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    start = end + 5;
  }
  return {};
}

// The description of a structured text, or the text itself when it is a
// plain message.
inline std::string ErrorDescription(std::string_view text) {
  const std::string description = ErrorTextValue(text, "Description");
  return description.empty() ? std::string(text) : description;
}

}  // namespace kz::testing
