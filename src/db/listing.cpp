/*
 * Lists a database's conversations by walking its directory, keeping entries whose names end in
 * ".json" and reading each through one reused buffer. Each file's summary becomes one row, and the
 * rows are sorted newest first. A file that cannot be read or parsed is skipped rather than
 * failing the listing.
 */
#include "db/listing.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "util/files.h"
#include "util/os_error.h"

namespace zelka {

bool has_json_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 marks a name such as ".json", which has no extension; "a.json" passes,
  // "a.JSON" and "a.json.bak" do not.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

Result<std::vector<ConversationRow>> list_conversations(const Database& db) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(db.conversations_dir.c_str()), ::closedir);
  if (!dir) {
    return make_error(fmt::format("Failed to list conversations directory: {}", os_error_text(errno)));
  }
  std::vector<ConversationRow> rows;
  std::string buffer;
  for (;;) {
    // A listing that fails part-way simply ends: the rows so far are the answer.
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !has_json_extension(name)) continue;
    auto text = read_whole_file_reusing(db.conversations_dir / name, buffer);
    // The summary's reader checks the bytes as UTF-8 too.
    if (!text) continue;
    auto file = parse_conversation_summary(*text);
    if (!file) continue;
    rows.push_back(std::move(*file));
  }
  // Comparing b before a sorts by updated_at in descending order, and stable_sort keeps readdir's
  // order among equal times.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ConversationRow& a, const ConversationRow& b) { return b.updated_at < a.updated_at; });
  return rows;
}

}  // namespace zelka
