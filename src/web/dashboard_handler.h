// GET /dashboard and its files: the page that shows the stored activities, built into the
// binary. Nothing is loaded from another origin, and the Content-Security-Policy header says
// so to the browser: scripts, styles, images and requests from this origin only, no inline
// script or style, no frames, no forms.
//
//   GET /dashboard           the page (text/html)
//   GET /dashboard/app.js    its script
//   GET /dashboard/app.css   its style sheet
//   GET /dashboard/icon.svg  its icon
//
// Thread safety: the answers are constant; may run on many threads at once.
#pragma once

#include "http/http_message.h"
#include "http/router.h"

namespace trevolo {

inline constexpr char kDashboardContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Adds the four routes above.
void RegisterDashboardRoutes(Router& router);

}  // namespace trevolo
