#include "desktop/asset_protocol.h"

#include <array>

#include "platform/utf8.h"

namespace desktop {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%zz" and a lone "%" stay as they are.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

// Binary formats recognised by their first bytes. Text is never sniffed: a
// script or a style sheet takes its type from its extension.
const char* sniffed_type(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  if (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts_with_bytes(b, "%PDF-"sv)) return "application/pdf";
  if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(b, "\0asm"sv)) return "application/wasm";
  return nullptr;
}

}  // namespace

std::string asset_content_type(std::string_view bytes, std::string_view path) {
  if (const char* sniffed = sniffed_type(bytes)) return sniffed;
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  };
  // Anything not named here is served as bytes, never as a page: a page of
  // this origin has the bridge, so only the page's own HTML may be one.
  static constexpr std::array<Type, 10> kTypes{{
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"ico", "image/vnd.microsoft.icon"},
      {"bin", "application/octet-stream"},
      {"md", "text/markdown; charset=utf-8"},
  }};
  for (const auto& t : kTypes)
    if (t.ext == ext) return std::string(t.type);
  return "application/octet-stream";
}

AssetResponse serve_asset(const AssetTable& assets, std::string_view request_path, std::string_view origin) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = vm::to_utf8_lossy(percent_decode(raw));
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  std::string key = "/" + path;
  for (char& c : key)
    if (c == '\\') c = '/';

  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto bytes = assets.get(candidate)) {
      AssetResponse response;
      // The type of the file served, not of the path asked for: a path that
      // falls back to the start page gets the start page's type.
      response.content_type = asset_content_type(*bytes, candidate);
      response.body = std::move(*bytes);
      response.allow_origin = std::string(origin);
      return response;
    }
  }
  return {500, "text/plain", "asset not found: " + path, std::string(origin)};
}

}  // namespace desktop
