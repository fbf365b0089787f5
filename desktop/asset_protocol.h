// Serving the page's private origin from the asset table: the request path
// becomes a table key (trailing "/" dropped, percent escapes decoded, "\" as
// a folder separator), unknown paths fall back to the start page, and the
// content type comes from the bytes when they are a known binary format,
// else from the served file's extension; only ".html" is served as a page
// and an extension without a type of its own as bytes. Pure and
// thread-safe; the window calls it for every request of its scheme.
#pragma once

#include <string>
#include <string_view>

#include "desktop/app_context.h"

namespace desktop {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Access-Control-Allow-Origin: the page's own origin (ProductNames::origin,
  // fixed for the installation's lifetime: the page's local storage belongs
  // to it).
  std::string allow_origin;
};

// The answer for one request path (without query or fragment, still percent
// encoded). Status 200 with the file, the fallback chain's file or the start
// page; 500 with "asset not found: <path>" only when the start page itself
// is missing. `origin` is the page's origin.
AssetResponse serve_asset(const AssetTable& assets, std::string_view request_path, std::string_view origin);

// The content type for a file's bytes and its path, as served:
// "application/octet-stream" for an extension it does not know.
std::string asset_content_type(std::string_view bytes, std::string_view path);

}  // namespace desktop
