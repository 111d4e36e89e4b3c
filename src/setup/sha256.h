#pragma once
// SHA-256 fed piece by piece, so a download can be checked while it streams
// without holding it in memory.

#include <memory>
#include <string>
#include <string_view>

namespace zelka {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far, as 64 lower-case hex digits. The
  // object is used up afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// The digest of `bytes` in one go.
std::string sha256_hex(std::string_view bytes);

// 64 hex digits, either case.
bool is_sha256_hex(std::string_view text);

}  // namespace zelka
