// The dashboard's files, built into the binary from src/web/dashboard (see embed.cmake).
#pragma once

#include <string_view>

namespace trevolo {

extern const std::string_view kDashboardHtml;  // index.html
extern const std::string_view kDashboardJs;    // app.js
extern const std::string_view kDashboardCss;   // app.css
extern const std::string_view kDashboardIcon;  // icon.svg

}  // namespace trevolo
