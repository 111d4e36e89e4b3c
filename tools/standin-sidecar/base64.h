#pragma once
// Base64 as browsers write it into data URLs (standard alphabet, "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace zelka::standin {

// The decoded bytes, or nothing when the text is not Base64. Padding may be
// left off, as some encoders do; a misplaced "=" or any other character
// outside the alphabet makes the text invalid.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace zelka::standin
