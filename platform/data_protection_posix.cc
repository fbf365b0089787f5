#include "platform/data_protection.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "platform/atomic_write.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace vm {
namespace {

constexpr std::string_view kMagic = "VMP1";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::filesystem::path key_file(std::string_view program) {
  std::filesystem::path base;
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) base = *xdg;
  else base = home_dir() / ".config";
  return base / program / "data-protection.key";
}

constexpr std::size_t kSecretSize = 32;

// The key file read like every small file of the data folder: bounded, not
// through a link and without blocking, so that a FIFO or a link to a device
// under its name cannot hold the window or fill memory.
std::optional<std::string> read_secret(const std::filesystem::path& path) {
  auto data = read_small_file(path, kSecretSize);
  if (!data || data->size() != kSecretSize) return std::nullopt;
  return data;
}

// Why the key at `path` could not be read, something being there: a file
// of the right size that the system would not read says the system's
// reason (its mode, say), anything else that it is no key.
std::string unreadable_key(const std::filesystem::path& path) {
  const std::string no_key = "the data-protection key " + path.string() + " is not a file of 32 bytes";
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() != std::filesystem::file_type::regular) return no_key;
  if (std::filesystem::file_size(path, ec) != kSecretSize || ec) return no_key;
  Result<std::string> read = read_small_file_or_error(path, kSecretSize);
  if (read) return no_key;  // it changed in between
  return "the data-protection key " + path.string() + " can't be read (" + read.error() + ")";
}

// The per-user random key, made on first use. Something else under its name
// is left alone: replacing it would lose every token sealed under the key.
Result<std::string> user_secret(std::string_view program, bool create) {
  auto path = key_file(program);
  if (auto secret = read_secret(path)) return std::move(*secret);
  std::error_code ec;
  const bool taken = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  if (taken) return fail(unreadable_key(path));
  if (!create) return fail("no data-protection key");
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  std::string secret(kSecretSize, '\0');
  randombytes_buf(secret.data(), secret.size());
  auto tmp = path;
  tmp += ".tmp";
  // Another thread or process may have won the race; keep whichever key landed first.
  auto failed = write_file_atomically(path, secret, {.temporary = tmp, .publish = Publish::KeepExisting});
  if (!failed) return secret;
  if (auto existing = read_secret(path)) return std::move(*existing);
  return fail("couldn't create the data-protection key: " + failed->os_text);
}

Key derive_key(const std::string& secret) {
  std::string material = secret;
  if (auto id = read_file("/etc/machine-id")) material += *id;
  material += "|uid=" + std::to_string(::getuid());
  Key key;
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(material.data()), material.size(),
                     nullptr, 0);
  return key;
}

}  // namespace

static_assert(std::tuple_size_v<Key> == crypto_secretbox_KEYBYTES);

Result<SealingKey> SealingKey::for_user(std::string_view program) {
  if (sodium_init() < 0) return fail("the encryption library could not start");
  auto secret = user_secret(program, true);
  if (!secret) return std::move(secret).take_error();
  SealingKey sealing;
  sealing.key_ = derive_key(*secret);
  sodium_memzero(secret->data(), secret->size());
  return sealing;
}

SealingKey::SealingKey(SealingKey&& other) noexcept : key_(other.key_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

SealingKey::~SealingKey() { sodium_memzero(key_.data(), key_.size()); }

std::string SealingKey::seal(std::string_view plain) const {
  std::string out(kMagic);
  std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::string cipher(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(cipher.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce.data(), key_.data());
  return out + cipher;
}

Result<std::string> protect_for_user(std::string_view program, std::string_view plain) {
  Result<SealingKey> key = SealingKey::for_user(program);
  if (!key) return std::move(key).take_error();
  return key->seal(plain);
}

bool looks_sealed(std::string_view bytes) {
  return bytes.size() >= kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES &&
         bytes.substr(0, kMagic.size()) == kMagic;
}

std::optional<std::string> unprotect_for_user(std::string_view program, std::string_view sealed) {
  constexpr size_t header = kMagic.size() + crypto_secretbox_NONCEBYTES;
  if (!looks_sealed(sealed)) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  auto secret = user_secret(program, false);
  if (!secret) return std::nullopt;
  Key key = derive_key(*secret);
  auto nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  auto cipher = sealed.substr(header);
  std::string plain(cipher.size() - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                      reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), nonce,
                                      key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace vm
