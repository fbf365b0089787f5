// Serving the private origin: path to key, the fallback chain, content types
// and the one failure, over the fixture page's table and a table without a
// start page.
#include <gtest/gtest.h>

#include "context/embedded_assets.h"
#include "desktop/asset_protocol.h"

namespace desktop {
namespace {

// Checks serve_asset over the embedded page table and over a small in-memory one, and
// asset_content_type on its own. The first test reads most expected bodies from the same table it
// serves from, so it checks which key a path ends at, not what the file holds. The last test fills
// a MapTable without a start page, so a path that finds no file has nothing to fall back on.
// MapTable finds a key only by its exact text, and its transparent comparator lets a string_view
// search without building a string.
class MapTable final : public AssetTable {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string> get(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

TEST(ServeAsset, PathsFallbacksAndTypes) {
  auto table = vm::embedded_assets();
  // These lookups dereference the optional directly, so each key named here must exist in the
  // embedded table.
  const std::string index = *table->get("/index.html");
  const std::string app = *table->get("/js/app.js");
  const std::string about = *table->get("/about.html");
  const std::string guide = *table->get("/guide/index.html");
  struct Case {
    const char* path;
    // The cases hold references, so the strings they name are locals that live as long as the
    // array.
    const std::string& body;
    const char* type;
  };
  const std::string words = "two words\n";
  const std::string risk = *table->get("/legal/RISK.md");
  const std::string data = *table->get("/data.json");
  const std::string css = *table->get("/css/styles.css");
  // Paths are normalised before the lookup: %2F and a backslash both act as a slash, and %6A is j,
  // so /%6As/app.js finds /js/app.js. /about is found as /about.html and /guide as
  // /guide/index.html. Bad escapes and unknown paths end at the start page, and the type follows
  // the file served: /favicon.ico answers text/html.
  const Case cases[] = {
      {"", index, "text/html"},
      {"/", index, "text/html"},
      {"/index.html", index, "text/html"},
      {"/js/app.js", app, "text/javascript"},
      {"/js/app.js/", app, "text/javascript"},
      {"/js%2Fapp.js", app, "text/javascript"},
      {"/js\\app.js", app, "text/javascript"},
      {"/%6As/app.js", app, "text/javascript"},
      {"/about", about, "text/html"},
      {"/guide", guide, "text/html"},
      {"/guide/", guide, "text/html"},
      {"/assets/two%20words.txt", words, "text/plain"},
      {"/legal/RISK.md", risk, "text/markdown; charset=utf-8"},
      {"/nothing/here", index, "text/html"},
      {"/settings", index, "text/html"},
      {"/%FF%FE", index, "text/html"},
      {"/%zz", index, "text/html"},
      {"/favicon.ico", index, "text/html"},
      {"/data.json", data, "application/json"},
      {"/css/styles.css", css, "text/css"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(*table, c.path, "velmarin://app");
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.allow_origin, "velmarin://app") << c.path;
  }
  EXPECT_NE(risk.find("\r\n"), std::string::npos) << "documents keep their CR LF";

  auto png = serve_asset(*table, "/assets/logo.png", "velmarin://app");
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body, *table->get("/assets/logo.png"));
}

TEST(ServeAsset, ContentTypeFromBytesThenExtension) {
  using namespace std::string_literals;
  const std::string png = "\x89PNG\r\n\x1a\n rest"s;
  struct Case {
    std::string bytes;
    const char* path;
    const char* type;
  };
  // Known leading bytes win over the name, so PNG bytes in logo.txt are still image/png. Otherwise
  // the text after the last dot of the last path segment decides, compared by case: a.tar.js is a
  // script, while dir.js/file and a.JS get the default type.
  const Case cases[] = {
      {png, "assets/logo.png", "image/png"},
      {png, "assets/logo.txt", "image/png"},
      {png, "noext", "image/png"},
      {"\xFF\xD8\xFF\xE0", "a.bin", "image/jpeg"},
      {"GIF89a..", "a", "image/gif"},
      {"plain", "a.css", "text/css"},
      {"plain", "a.js", "text/javascript"},
      {"plain", "a.mjs", "text/javascript"},
      {"plain", "a.html", "text/html"},
      {"plain", "a.json", "application/json"},
      {"plain", "a.svg", "image/svg+xml"},
      {"plain", "a.txt", "text/plain"},
      {"plain", "a.ico", "image/vnd.microsoft.icon"},
      {"plain", "a.bin", "application/octet-stream"},
      {"plain", "a.md", "text/markdown; charset=utf-8"},
      {"plain", "a.tar.js", "text/javascript"},
      {"plain", "dir.js/file", "application/octet-stream"},
      {"plain", "a.JS", "application/octet-stream"},
      {"plain", "a.exe", "application/octet-stream"},
      {"plain", "a.htm", "application/octet-stream"},
      {"plain", "index.html", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.bytes, c.path), c.type) << c.path;
}

TEST(ServeAsset, MissingStartPageIsTheOnlyFailure) {
  MapTable table;
  table.files["/js/app.js"] = "x";
  EXPECT_EQ(serve_asset(table, "/js/app.js", "velmarin://app").status, 200);
  struct Case {
    const char* path;
    const char* body;
  };
  // The message names the key as searched, without outer slashes and with escapes decoded, so
  // /a%20b/ is reported as "a b"; an empty path and / are both reported as index.html.
  for (const Case c : {Case{"/nothing/here", "asset not found: nothing/here"}, Case{"/", "asset not found: index.html"},
                       Case{"", "asset not found: index.html"}, Case{"/a%20b/", "asset not found: a b"}}) {
    auto r = serve_asset(table, c.path, "velmarin://app");
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

}  // namespace
}  // namespace desktop
