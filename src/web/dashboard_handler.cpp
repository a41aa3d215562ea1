/*
 * Answers four fixed GET paths with texts built into the binary. They all go through Asset, so
 * they carry the same security and cache headers and differ only in body and content type.
 */
#include "web/dashboard_handler.h"

#include <string>
#include <string_view>

#include "web/dashboard_assets.h"

namespace trevolo {

namespace {

Response Asset(std::string_view body, const char* content_type) {
  Response r;
  r.status = 200;
  // With nosniff a browser holds to the Content-Type given, so a route with a wrong type would
  // have its script or style refused.
  r.headers = {
      {"Content-Type", content_type},
      {"Content-Security-Policy", kDashboardContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      // The files change with the binary: a browser asks again rather than keep an old one.
      {"Cache-Control", "no-cache"},
  };
  r.body = std::string(body);
  return r;
}

}  // namespace

void RegisterDashboardRoutes(Router& router) {
  router.GET("/dashboard",
             [](RouteContext&) { return Asset(kDashboardHtml, "text/html; charset=utf-8"); });
  // Script and style need routes of their own because the policy allows no inline ones.
  router.GET("/dashboard/app.js",
             [](RouteContext&) { return Asset(kDashboardJs, "text/javascript; charset=utf-8"); });
  router.GET("/dashboard/app.css",
             [](RouteContext&) { return Asset(kDashboardCss, "text/css; charset=utf-8"); });
  router.GET("/dashboard/icon.svg",
             [](RouteContext&) { return Asset(kDashboardIcon, "image/svg+xml"); });
}

}  // namespace trevolo
