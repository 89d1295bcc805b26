#pragma once
// The web view's page, its script and its style sheet.

#include <string_view>

namespace dumps {

extern const std::string_view kPageHtml;
extern const std::string_view kPageScript;
extern const std::string_view kPageStyle;

} // namespace dumps
