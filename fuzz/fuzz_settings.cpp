// Settings loading is all or nothing; whatever it accepts must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/json_reader.h"
#include "store/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = zelka::parse_settings(text);
  if (!settings) return 0;
  auto again = zelka::parse_settings(zelka::write_settings_pretty(*settings));
  if (!again || *again != *settings) std::abort();
  return 0;
}
