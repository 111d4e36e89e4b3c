// Any bytes given to the conversation reader must yield a record or an error
// text with a position, and a record must survive a write and a second read.
// Reading the written text from shared memory, whose images share it, must
// give the same record.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "store/json_reader.h"
#include "store/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zelka::parse_conversation_file(text);
  if (!parsed) {
    if (parsed.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = zelka::write_conversation_pretty(*parsed);
  auto again = zelka::parse_conversation_file(written);
  if (!again || !(*again == *parsed)) std::abort();
  auto shared = zelka::parse_conversation_file(std::make_shared<const std::string>(written));
  if (!shared || !(*shared == *again)) std::abort();
  if (zelka::write_conversation_pretty(*again) != written) std::abort();
  return 0;
}
