#include "desktop/updater.h"

// Calls go through the loaded library's function pointers below, which the
// header's type-checking macros would not let through.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/self.h"
#include "platform/shared_library.h"
#include "platform/strict_json.h"

namespace desktop {
namespace {

bool is_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

// The HTTPS client, loaded with the first transfer rather than with the
// program: libcurl and what it brings along (two TLS libraries, LDAP, SSH,
// Kerberos) cost the window some 4 MiB from its first moment, and the first
// check comes half a minute after the page has loaded. Loaded once, by
// whichever thread transfers first, and never unloaded.
struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  std::string failure;  // why it could not be loaded; empty when it was
};

const CurlLibrary& curl_library() {
  static const CurlLibrary library = [] {
    CurlLibrary curl;
    // The name of the library this program was built against (the ABI's
    // number has stayed 4 since libcurl 7.16).
    vm::Result<vm::SharedLibrary> library = vm::load_shared_library("libcurl.so.4");
    if (!library) {
      curl.failure = "the HTTPS client could not be loaded: " + library.error();
      return curl;
    }
    auto find = [&]<class F>(F& slot, const char* name) {
      slot = library->find_function<F>(name);
      if (!slot && curl.failure.empty())
        curl.failure = std::string("the HTTPS client could not be loaded: libcurl.so.4 has no ") + name;
    };
    find(curl.global_init, "curl_global_init");
    find(curl.easy_init, "curl_easy_init");
    find(curl.easy_setopt, "curl_easy_setopt");
    find(curl.easy_perform, "curl_easy_perform");
    find(curl.easy_getinfo, "curl_easy_getinfo");
    find(curl.easy_cleanup, "curl_easy_cleanup");
    find(curl.easy_strerror, "curl_easy_strerror");
    if (curl.failure.empty()) curl.global_init(CURL_GLOBAL_DEFAULT);
    return curl;
  }();
  return library;
}

struct Transfer {
  std::string body;
  const ChunkCallback* on_chunk = nullptr;
  std::optional<std::uint64_t> total;
  bool total_read = false;
  CURL* curl = nullptr;
  std::uint64_t limit = 0;
  bool too_large = false;
  bool refused = false;  // the answer is not a success: its body is not the download
};

bool is_success(long status) { return status >= 200 && status <= 299; }

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // An error page is no part of the download: it neither shows as progress
  // nor counts against the bound, and the status says what went wrong.
  long status = 0;
  curl_library().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    t->refused = true;
    return 0;
  }
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // ends the transfer before another byte is taken
  }
  t->body.append(data, n);
  if (t->on_chunk) {
    if (!t->total_read) {
      t->total_read = true;
      curl_off_t length = -1;
      if (curl_library().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        t->total = static_cast<std::uint64_t>(length);
    }
    (*t->on_chunk)(n, t->total);
  }
  return n;
}

// The pace of one request: the total time it may take and the least it must
// bring in every stretch of `low_speed_time`, checked by curl's progress
// callback (called at least once a second, also while nothing arrives).
struct Pace {
  using Clock = std::chrono::steady_clock;
  enum class Ended { No, TimeLimit, TooSlow };
  std::chrono::seconds time_limit;
  std::uint64_t low_speed_bytes;
  std::chrono::seconds low_speed_time;
  Clock::time_point start = Clock::now();
  Clock::time_point stretch_start = start;
  curl_off_t stretch_bytes = 0;
  Ended ended = Ended::No;
};

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* pace = static_cast<Pace*>(user);
  const auto now = Pace::Clock::now();
  if (now - pace->start >= pace->time_limit) {
    pace->ended = Pace::Ended::TimeLimit;
    return 1;
  }
  if (now - pace->stretch_start >= pace->low_speed_time) {
    const auto least = static_cast<curl_off_t>(pace->low_speed_bytes * pace->low_speed_time.count());
    if (downloaded - pace->stretch_bytes < least) {
      pace->ended = Pace::Ended::TooSlow;
      return 1;
    }
    pace->stretch_start = now;
    pace->stretch_bytes = downloaded;
  }
  return 0;
}

std::string duration_text(std::chrono::seconds d) {
  const auto s = d.count();
  if (s >= 60 && s % 60 == 0) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The body at `url`, at most `limit` bytes within `time_limit`: a larger
// answer, announced or not, fails with "`what` is larger than ...", a late
// or trickling one with "`what` did not arrive within ..." or "`what`
// arrived too slowly ...".
vm::Result<std::string> fetch(const std::string& url, const UpdaterOptions& options, const ChunkCallback* on_chunk,
                              std::uint64_t limit, std::chrono::seconds time_limit, const std::string& what) {
  const CurlLibrary& lib = curl_library();
  if (!lib.failure.empty()) return vm::fail(lib.failure);
  CURL* curl = lib.easy_init();
  if (!curl) return vm::fail("the download could not start");
  Transfer t;
  t.on_chunk = on_chunk;
  t.curl = curl;
  t.limit = limit;
  char error[CURL_ERROR_SIZE] = "";
  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.settings.ca_file) lib.easy_setopt(curl, CURLOPT_CAINFO, options.settings.ca_file->c_str());
  lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  Pace pace{.time_limit = time_limit,
            .low_speed_bytes = options.settings.low_speed_bytes,
            .low_speed_time = options.settings.low_speed_time};
  lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &pace);
  lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const std::string user_agent = options.product_name + " updater";
  lib.easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = lib.easy_perform(curl);
  long status = 0;
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib.easy_cleanup(curl);
  // An error answer may announce a body over the bound; its status is what
  // the user needs to hear.
  if (t.refused || (rc == CURLE_FILESIZE_EXCEEDED && !is_success(status)))
    return vm::fail(url + " answered HTTP " + std::to_string(status));
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return vm::fail(what + " is larger than " + size_text(limit));
  if (pace.ended == Pace::Ended::TimeLimit)
    return vm::fail(what + " did not arrive within " + duration_text(time_limit));
  if (pace.ended == Pace::Ended::TooSlow)
    return vm::fail(what + " arrived too slowly (less than " + size_text(pace.low_speed_bytes) + " a second for " +
                    duration_text(pace.low_speed_time) + ")");
  if (rc != CURLE_OK)
    return vm::fail("couldn't reach " + url + ": " + (error[0] ? std::string(error) : lib.easy_strerror(rc)));
  if (!is_success(status)) return vm::fail(url + " answered HTTP " + std::to_string(status));
  return std::move(t.body);
}

std::optional<SemVer> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  return SemVer::parse(text);
}

std::string version_text(const SemVer& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int number(std::string_view s, std::size_t pos, std::size_t n) {
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) value = value * 10 + (s[i] - '0');
  return value;
}

// Whether the fields name a real moment: a day the month has (29 February
// only in a leap year), an hour of the day, and a second up to 60 only in
// a minute's last (a leap second).
bool real_date_time(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  return hour <= 23 && minute <= 59 && (second <= 59 || (second == 60 && minute == 59));
}

}  // namespace

std::optional<std::string> format_release_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
      s[16] != ':' || !digits(s, 17, 2))
    return std::nullopt;
  if (!real_date_time(number(s, 0, 4), number(s, 5, 2), number(s, 8, 2), number(s, 11, 2), number(s, 14, 2),
                      number(s, 17, 2)))
    return std::nullopt;
  std::size_t p = 19;
  std::string fraction;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') fraction += s[p++];
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  std::string offset;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) {
    offset = "+00:00:00";
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-') && p + 6 == s.size() && digits(s, p + 1, 2) &&
             s[p + 3] == ':' && digits(s, p + 4, 2) && number(s, p + 1, 2) <= 23 && number(s, p + 4, 2) <= 59) {
    offset = std::string(1, s[p]) + std::string(s.substr(p + 1, 2)) + ":" + std::string(s.substr(p + 4, 2)) + ":00";
  } else {
    return std::nullopt;
  }
  return std::string(s.substr(0, 10)) + " " + std::to_string(number(s, 11, 2)) + ":" + std::string(s.substr(14, 2)) +
         ":" + std::string(s.substr(17, 2)) + "." + fraction + " " + offset;
}

vm::Result<Updater> Updater::make(UpdaterOptions options) {
  if (options.settings.endpoints.empty() || !is_https(options.settings.endpoints.front()))
    return vm::fail("the update feed is not an HTTPS address");
  auto key_text = vm::base64_decode(options.settings.pubkey);
  if (!key_text) return vm::fail("the update key is not a minisign public key");
  auto key = parse_minisign_key(*key_text);
  if (!key) return std::move(key).take_error();
  return Updater(std::move(options), *key);
}

vm::Result<std::optional<Release>> parse_release_feed(std::string_view text, const std::string& endpoint,
                                                      const SemVer& current, const std::string& target) {
  auto feed = vm::parse_strict_json(text);
  const std::string bad = "the release description at " + endpoint + " is not valid";
  if (!feed || !feed->is_object() || !feed->contains("version") || !(*feed)["version"].is_string())
    return vm::fail(bad);
  const std::string version = (*feed)["version"].get<std::string>();
  auto offered = parse_version(version);
  if (!offered) return vm::fail(bad);
  if (!(*offered > current)) return std::optional<Release>();

  auto platforms = feed->find("platforms");
  if (platforms == feed->end() || !platforms->is_object() || !platforms->contains(target))
    return vm::fail("the release " + version + " has no package for " + target);
  const auto& entry = (*platforms)[target];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return vm::fail(bad);
  Release release;
  release.version = version;
  release.current_version = version_text(current);
  if (auto n = feed->find("notes"); n != feed->end() && n->is_string()) release.notes = n->get<std::string>();
  if (auto d = feed->find("pub_date"); d != feed->end() && d->is_string())
    release.date = format_release_date(d->get<std::string>());
  release.url = entry["url"].get<std::string>();
  if (!is_https(release.url)) return vm::fail("the package of release " + version + " is not on an HTTPS address");
  auto sig = vm::base64_decode(entry["signature"].get<std::string>());
  if (!sig) return vm::fail(bad);
  release.signature = *sig;
  return std::optional<Release>(std::move(release));
}

vm::Result<std::optional<Release>> Updater::check() {
  const auto& endpoint = options_.settings.endpoints.front();
  auto body = fetch(endpoint, options_, nullptr, 1 << 20, options_.settings.feed_time_limit,
                    "the release description at " + endpoint);
  if (!body) return std::move(body).take_error();
  return parse_release_feed(*body, endpoint, options_.current, options_.target);
}

vm::Result<InstallTree> Updater::install_target() const {
  std::filesystem::path program;
  if (options_.settings.program) {
    program = *options_.settings.program;
  } else {
    auto exe = vm::executable_path();
    if (!exe) return vm::fail("couldn't find the program to update: " + exe.error());
    program = std::move(exe).value();
  }
  return find_install_tree(program, product_names(options_.product_name));
}

vm::Result<std::string> Updater::download(const Release& release, const ChunkCallback& on_chunk) {
  auto package = fetch(release.url, options_, &on_chunk, options_.settings.max_package_bytes,
                       options_.settings.package_time_limit, "the update package");
  if (!package) return std::move(package).take_error();
  auto comment = verify_minisign(key_, *package, release.signature);
  if (!comment) return std::move(comment).take_error();

  // The feed's version is only a claim; the signed one decides, so an older
  // release's package cannot be passed off under a newer number.
  auto signed_text = trusted_comment_word(*comment, "version");
  auto signed_version = signed_text ? parse_version(*signed_text) : std::nullopt;
  if (!signed_version) return vm::fail("the update's signature names no version, so the package cannot be trusted");
  auto offered = parse_version(release.version);
  if (!offered || *signed_version != *offered)
    return vm::fail("the update package is signed as version " + *signed_text + ", not as the offered " +
                    release.version);
  if (!(*signed_version > options_.current))
    return vm::fail("the update package is version " + *signed_text + ", which is not newer than the running " +
                    version_text(options_.current));
  return package;
}

vm::Result<StagedTree> Updater::stage(const InstallLock& lock, std::string package, const Release& release) {
  auto offered = parse_version(release.version);
  if (!offered) return vm::fail("the release's version " + release.version + " is not a version");
  auto staged = stage_update(lock, package, {.version_answer = options_.product_name + " " + version_text(*offered)});
  std::string().swap(package);
  return staged;
}

vm::Result<void> Updater::finish_interrupted() const {
  auto tree = install_target();
  if (!tree) return {};
  auto lock = InstallLock::take(*tree);
  if (!lock) return {};
  return finish_interrupted_install(*lock);
}

vm::Result<void> Updater::install(StagedTree& staged) { return put_in_place(staged); }

}  // namespace desktop
