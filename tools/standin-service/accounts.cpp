#include "accounts.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "util/files.h"

namespace zelka::standin {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// 32 bytes come out as a 64-character hex token.
constexpr std::size_t kTokenBytes = 32;
constexpr char kHashScheme[] = "pbkdf2-sha256";

// Throws instead of returning weaker bytes. The salt, user id and token paths all call it and let
// the exception propagate.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without randomness no salt or token is safe to hand out.
    throw std::runtime_error("the system's random generator failed");
  }
  return out;
}

// Lower case with two digits per byte: byte 0xA7 gives "a7".
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Accepts only the lower-case digits that to_hex writes, so "A7" or an odd length gives nullopt.
// Empty input gives an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" gives 10 << 4 | 7 = 167.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Always yields kHashBytes bytes and throws if OpenSSL reports failure.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

// Only A to Z are changed; bytes outside ASCII pass through, so non-ASCII letters in different
// case stay distinct keys.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Formats 16 random bytes as 32 hex digits split 8-4-4-4-12.
std::string new_user_id() {
  std::string b = random_bytes(16);
  // The high nibble of byte 6 becomes 4, so the third group always starts with '4'.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits of byte 8 become 10, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = to_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string now_rfc3339() {
  // Cut to whole seconds so the stamp carries no fraction before the literal Z.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// Leaves out the password hash and the creation time.
nlohmann::json public_view(const User& user) {
  return {{"id", user.id}, {"email", user.email}, {"display_name", user.display_name}};
}

nlohmann::json to_json(const User& user) {
  return {{"id", user.id},
          {"email", user.email},
          {"display_name", user.display_name},
          {"created_at", user.created_at},
          {"password",
           {{"scheme", kHashScheme},
            {"iterations", user.password.iterations},
            {"salt", user.password.salt_hex},
            {"hash", user.password.hash_hex}}}};
}

// at() throws on a missing key and get() on a wrong type; both are caught below and become an
// error. created_at alone may be absent and is then empty.
Result<User> user_from_json(const nlohmann::json& j) {
  try {
    User user;
    user.id = j.at("id").get<std::string>();
    user.email = j.at("email").get<std::string>();
    user.display_name = j.at("display_name").get<std::string>();
    user.created_at = j.value("created_at", std::string());
    const auto& p = j.at("password");
    if (p.at("scheme").get<std::string>() != kHashScheme) return make_error("unknown password scheme");
    user.password.iterations = p.at("iterations").get<int>();
    user.password.salt_hex = p.at("salt").get<std::string>();
    user.password.hash_hex = p.at("hash").get<std::string>();
    // The salt and hash only have to decode as hex; their lengths are not checked here.
    if (user.password.iterations <= 0 || !from_hex(user.password.salt_hex) || !from_hex(user.password.hash_hex)) {
      return make_error("bad password hash");
    }
    return user;
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

PasswordHash hash_password(std::string_view password, int iterations) {
  const std::string salt = random_bytes(kSaltBytes);
  return PasswordHash{iterations, to_hex(salt), to_hex(pbkdf2(password, salt, iterations))};
}

bool verify_password(std::string_view password, const PasswordHash& stored) {
  const auto salt = from_hex(stored.salt_hex);
  const auto expected = from_hex(stored.hash_hex);
  if (!salt || !expected || stored.iterations <= 0) return false;
  const std::string actual = pbkdf2(password, *salt, stored.iterations);
  return actual.size() == expected->size() && CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

Result<std::unique_ptr<AccountStore>> AccountStore::open(std::optional<std::filesystem::path> data_dir) {
  std::unique_ptr<AccountStore> store(new AccountStore());
  // Without a directory, users_file_ stays empty, so save_locked never writes.
  if (!data_dir) return store;

  std::error_code ec;
  // The owner-only mode is set only on a directory created here; an existing directory keeps its
  // mode.
  if (!std::filesystem::exists(*data_dir, ec)) {
    std::filesystem::create_directories(*data_dir, ec);
    if (ec) return make_error(fmt::format("cannot create {}: {}", data_dir->string(), ec.message()));
    // Password hashes are nobody else's business.
    std::filesystem::permissions(*data_dir, std::filesystem::perms::owner_all, ec);
  }
  store->users_file_ = *data_dir / kUsersFileName;
  // A missing file means an empty store.
  if (!std::filesystem::exists(*store->users_file_, ec)) return store;

  auto text = read_whole_file(*store->users_file_);
  if (!text) return make_error(fmt::format("cannot read {}: {}", store->users_file_->string(), text.error()));
  // Exceptions are off, so bad JSON yields a discarded value, which fails the is_object check
  // below.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("users") || !doc["users"].is_array()) {
    return make_error(fmt::format("{} is not a users file", store->users_file_->string()));
  }
  for (const auto& entry : doc["users"]) {
    auto user = user_from_json(entry);
    if (!user) return make_error(fmt::format("{}: {}", store->users_file_->string(), user.error()));
    // If two entries share an address in any case, the index points at the later one, and the
    // earlier entry stays unreachable by address.
    store->by_email_[lower_ascii(user->email)] = store->users_.size();
    store->users_.push_back(std::move(*user));
  }
  return store;
}

// The caller must hold mutex_. It writes the whole list each time, owner-only, through
// replace_file.
Result<void> AccountStore::save_locked() const {
  if (!users_file_) return {};
  nlohmann::json list = nlohmann::json::array();
  for (const User& user : users_) list.push_back(to_json(user));
  const nlohmann::json doc = {{"users", std::move(list)}};
  return replace_file(*users_file_, doc.dump(2), FileAccess::kOwnerOnly);
}

Session AccountStore::start_session_locked(const User& user) {
  // Every call makes a new token and none are removed, so one user can hold several valid tokens.
  std::string token = to_hex(random_bytes(kTokenBytes));
  tokens_[token] = user.id;
  return Session{std::move(token), public_view(user)};
}

RegisterResult AccountStore::register_user(std::string_view email, std::string_view password,
                                           std::string_view display_name) {
  // Only the key is lower-cased; the stored email keeps the caller's spelling.
  const std::string key = lower_ascii(email);
  {
    std::lock_guard lock(mutex_);
    if (by_email_.count(key) != 0) return {RegisterStatus::kTaken, {}};
  }
  // The slow hash runs outside the lock; the address is checked again after.
  User user{new_user_id(), std::string(email), std::string(display_name), now_rfc3339(), hash_password(password)};

  // Checked again because another sign-up for the same address may have finished while the hash
  // ran; the first check only saves hashing for a taken address.
  std::lock_guard lock(mutex_);
  if (by_email_.count(key) != 0) return {RegisterStatus::kTaken, {}};
  users_.push_back(std::move(user));
  by_email_[key] = users_.size() - 1;
  // On a failed write the user is taken out again, so memory matches the file and no session is
  // issued.
  if (auto saved = save_locked(); !saved) {
    fmt::print(stderr, "[standin-service] cannot write the users file: {}\n", saved.error());
    by_email_.erase(key);
    users_.pop_back();
    return {RegisterStatus::kNotStored, {}};
  }
  // back() is the new user, since the lock has been held since push_back.
  return {RegisterStatus::kCreated, start_session_locked(users_.back())};
}

std::optional<Session> AccountStore::login(std::string_view email, std::string_view password) {
  std::optional<User> user;
  {
    std::lock_guard lock(mutex_);
    const auto it = by_email_.find(lower_ascii(email));
    // The user is copied so the slow check below runs without the lock.
    if (it != by_email_.end()) user = users_[it->second];
  }
  if (!user) {
    // Spend the same time as for a known address, so timing does not tell
    // which addresses have accounts.
    static const PasswordHash kDecoy = hash_password("decoy password");
    // The result is ignored; only the time spent matters. The decoy hash is computed once, on the
    // first unknown address.
    verify_password(password, kDecoy);
    return std::nullopt;
  }
  if (!verify_password(password, user->password)) return std::nullopt;
  // The lock is taken again only to record the token.
  std::lock_guard lock(mutex_);
  return start_session_locked(*user);
}

bool AccountStore::is_valid_token(std::string_view token) const {
  std::lock_guard lock(mutex_);
  return tokens_.count(std::string(token)) != 0;
}

}  // namespace zelka::standin
