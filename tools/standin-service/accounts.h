#pragma once
// The stand-in service's accounts: users with salted password hashes, kept in
// a JSON file that only the owner may read, and sign-in tokens kept in memory
// (so a restart signs everybody out).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace zelka::standin {

inline constexpr char kUsersFileName[] = "users.json";
inline constexpr int kPasswordIterations = 210'000;
inline constexpr std::size_t kMinPasswordBytes = 8;

struct PasswordHash {
  int iterations = 0;
  std::string salt_hex;
  std::string hash_hex;
};

// PBKDF2-HMAC-SHA256 over the password with a fresh random salt.
PasswordHash hash_password(std::string_view password, int iterations = kPasswordIterations);
// Recomputes the hash with the stored salt and compares in constant time.
bool verify_password(std::string_view password, const PasswordHash& stored);

struct User {
  std::string id;
  std::string email;
  std::string display_name;
  std::string created_at;
  PasswordHash password;
};

// What a client gets back on sign-in or sign-up.
struct Session {
  std::string token;
  nlohmann::json user;  // {"id", "email", "display_name"}: never the hash
};

enum class RegisterStatus { kCreated, kTaken, kNotStored };

struct RegisterResult {
  RegisterStatus status;
  Session session;  // only with kCreated
};

class AccountStore {
 public:
  // Without a data directory, users live in memory only. With one, the users
  // file in it is read now (a missing file is an empty store) and rewritten
  // after every sign-up.
  static Result<std::unique_ptr<AccountStore>> open(std::optional<std::filesystem::path> data_dir);

  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // The address is matched without regard to ASCII case.
  RegisterResult register_user(std::string_view email, std::string_view password, std::string_view display_name);
  std::optional<Session> login(std::string_view email, std::string_view password);
  bool is_valid_token(std::string_view token) const;

 private:
  AccountStore() = default;
  Result<void> save_locked() const;
  Session start_session_locked(const User& user);

  std::optional<std::filesystem::path> users_file_;
  mutable std::mutex mutex_;
  std::vector<User> users_;
  std::unordered_map<std::string, std::size_t> by_email_;  // lower-case address -> index
  std::unordered_map<std::string, std::string> tokens_;    // token -> user id
};

}  // namespace zelka::standin
