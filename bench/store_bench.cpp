// Store benchmark: the reader and the writer against the price of the bytes.
//
//   parse_vs_simdjson  parse_conversation_file vs simdjson's DOM parse of the
//                      same 16 MB text (the text shared, as read_conv_file
//                      gives it); goal at most 1.5
//   write_vs_rawwrite  write_conv_file vs write+fsync of the same bytes
//                      (goal at most 1.5)
//   list_vs_read       get_conversations over 1,000 conversations (~100 MB)
//                      vs reading the same files whole with plain reads
//                      (goal at most 2.5)
//   append_vs_rawio    save_message on the 16 MB conversation vs reading it
//                      and writing+fsyncing the same bytes (goal at most 2.0)
//
// Each figure is the median of several runs, all taken in one process. The
// two sides of a ratio are timed by turns and the ratio is the median of the
// ratios of the pairs, so that a change in the machine's load part-way
// through (other programs, other guests on the host) weighs on both. With
// NO_TUNE set in the environment the allocator keeps glibc's defaults, to
// show what the application's allocator setting is worth.

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <future>
#include "app_core/core_app.h"
#include "app_core/startup.h"
#include "commands/commands.h"
#include "store/json_writer.h"
#include "store/store.h"
#include "util/memory.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_of(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double median_seconds(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  fn();  // warm-up
  for (int i = 0; i < runs; ++i) times.push_back(seconds_of(fn));
  return median_of(std::move(times));
}

struct Pair {
  double measured;  // median seconds
  double base;      // median seconds
  double ratio;     // median of measured / base over the pairs
};

// `measured` against `base`, timed by turns (which goes first alternates).
Pair paired(int runs, const std::function<void()>& measured, const std::function<void()>& base) {
  measured();  // warm-up
  base();
  std::vector<double> m;
  std::vector<double> b;
  std::vector<double> r;
  for (int i = 0; i < runs; ++i) {
    double tm = 0;
    double tb = 0;
    if (i % 2 == 0) {
      tb = seconds_of(base);
      tm = seconds_of(measured);
    } else {
      tm = seconds_of(measured);
      tb = seconds_of(base);
    }
    m.push_back(tm);
    b.push_back(tb);
    r.push_back(tm / tb);
  }
  return {median_of(m), median_of(b), median_of(r)};
}

std::string base64_blob(std::size_t size, std::mt19937& rng) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:image/png;base64,";
  out.reserve(size + out.size());
  std::uniform_int_distribution<int> pick(0, 63);
  while (out.size() < size) out.push_back(kAlphabet[pick(rng)]);
  return out;
}

// Chat-like prose: sentences of ordinary words with some accented and
// non-Latin ones, a "quoted" phrase now and then, paragraphs ended by line
// breaks, and an occasional tab-indented code line with a backslash.
std::string chat_text(std::size_t size, std::mt19937& rng) {
  static const char* kWords[] = {"the",
                                 "model",
                                 "answer",
                                 "streams",
                                 "quickly",
                                 "because",
                                 "local",
                                 "server",
                                 "caf\xC3\xA9",
                                 "na\xC3\xAFve",
                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                 "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                                 "data",
                                 "image",
                                 "with",
                                 "of"};
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  std::string out;
  int sentences = 0;
  while (out.size() < size) {
    const int words = 8 + roll(rng) % 12;
    for (int w = 0; w < words; ++w) {
      if (roll(rng) < 3) {
        out += "\"quoted phrase\" ";
      } else {
        out += kWords[word(rng)];
        out += ' ';
      }
    }
    out.back() = '.';
    out += ' ';
    if (++sentences % 4 == 0) out += roll(rng) < 10 ? "\n\tcode_line(\"x\\\\y\");\n\n" : "\n\n";
  }
  return out;
}

std::size_t count_escapes(const std::string& json) {
  return static_cast<std::size_t>(std::count(json.begin(), json.end(), '\\'));
}

std::size_t image_bytes(const zelka::ConversationFile& f) {
  std::size_t n = 0;
  for (const auto& m : f.messages)
    for (const auto& img : m.images) n += img.size();
  return n;
}

zelka::ConversationFile generate_conversation(std::mt19937& rng) {
  zelka::ConversationFile f{
      "bench-conversation", "Benchmark \"chat\"", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.123+00:00", {}};
  for (int i = 0; i < 400; ++i) {
    zelka::MessageRow m;
    m.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    m.conversation_id = f.id;
    m.role = i % 2 ? "agent" : "user";
    m.content = chat_text(9'000, rng);
    m.origin = "local";
    m.client_id = fmt::format("00000000-0000-4000-9000-{:012}", i);
    m.created_at = "2026-01-01T00:00:00.123456+00:00";
    if (i % 10 == 0) m.images.push_back(base64_blob(300'000, rng));
    if (i % 2) m.thinking = chat_text(1'000, rng);
    f.messages.push_back(std::move(m));
  }
  return f;
}

std::string raw_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::string out(static_cast<std::size_t>(fs::file_size(path)), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

zelka::ipc::Answer call(const zelka::AppHandlePtr& app, const std::string& name, const nlohmann::json& args) {
  std::promise<zelka::ipc::Answer> promise;
  auto future = promise.get_future();
  const zelka::ipc::Answerer answerer([&](zelka::ipc::Answer a) { promise.set_value(std::move(a)); });
  const std::shared_ptr<zelka::ipc::Program> program = zelka::make_program(app);
  const zelka::ipc::Program::Command* command = program->find(name);
  if (command == nullptr) std::abort();
  program->start(*command, args, answerer);
  auto answer = future.get();
  if (!answer.ok) {
    fmt::print(stderr, "{} failed: {}\n", name, answer.json_or_error);
    std::abort();
  }
  return answer;
}

// 1,000 conversations of about 100 KB each: 20 messages, one with a 60 KB image.
void fill_data_dir(const zelka::Store& store, std::mt19937& rng) {
  for (int c = 0; c < 1000; ++c) {
    zelka::ConversationFile f{fmt::format("00000000-0000-4000-8000-{:012}", c),
                              "Chat",
                              "2026-01-01T00:00:00+00:00",
                              fmt::format("2026-01-01T00:00:{:02}.{:03}+00:00", c % 60, c),
                              {}};
    for (int i = 0; i < 20; ++i) {
      zelka::MessageRow m{fmt::format("m{}", i),
                          f.id,
                          i % 2 ? "agent" : "user",
                          chat_text(1'900, rng),
                          std::string("local"),
                          fmt::format("k{}", i),
                          f.created_at,
                          {},
                          {}};
      if (i == 3) m.images.push_back(base64_blob(60'000, rng));
      f.messages.push_back(std::move(m));
    }
    if (!store.write_conv_file(f)) std::abort();
  }
}

void raw_write(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (!std::getenv("NO_TUNE")) zelka::tune_allocator_for_documents();  // as the application does at start
  std::mt19937 rng(42);
  const zelka::ConversationFile conversation = generate_conversation(rng);
  const std::string text = zelka::write_conversation_pretty(conversation);

  char dir_template[] = "/tmp/zelka-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const fs::path dir = dir_template;
  const zelka::Store scratch{dir, dir / "settings.json"};

  fmt::print(
      "conversation_bytes {}\nescapes_per_kib {:.1f}\n", text.size(),
      1024.0 * static_cast<double>(count_escapes(text)) / static_cast<double>(text.size() - image_bytes(conversation)));

  // For scale: the price of touching the bytes at all.
  std::vector<char> copy(text.size());
  const double t_memcpy = median_seconds(runs, [&] {
    std::memcpy(copy.data(), text.data(), text.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });
  // A general-purpose validating parser building a DOM of the same text (it
  // neither checks the record's fields nor copies the strings out), in the
  // same run, so both see the same machine and the same caches.
  simdjson::dom::parser dom;
  const simdjson::padded_string padded(text);
  // As the application reads a file: the text is held in shared memory and
  // the images share it.
  const auto shared_text = std::make_shared<const std::string>(text);
  const Pair parse = paired(
      runs,
      [&] {
        auto parsed = zelka::parse_conversation_file(shared_text);
        if (!parsed || parsed->messages.size() != 400) std::abort();
      },
      [&] {
        if (dom.parse(padded).error()) std::abort();
      });
  // For scale: the same parse from a plain view of the text, which copies
  // every image out of it.
  const double t_parse_copy = median_seconds(runs, [&] {
    auto parsed = zelka::parse_conversation_file(std::string_view(text));
    if (!parsed || parsed->messages.size() != 400) std::abort();
  });
  fmt::print("memcpy_ms {:.3f}\nparse_ms {:.3f}\nparse_copying_images_ms {:.3f}\nsimdjson_dom_ms {:.3f}\n",
             t_memcpy * 1e3, parse.measured * 1e3, t_parse_copy * 1e3, parse.base * 1e3);
  fmt::print("parse_vs_simdjson {:.2f}\n", parse.ratio);

  const Pair write = paired(
      runs,
      [&] {
        if (!scratch.write_conv_file(conversation)) std::abort();
      },
      [&] { raw_write(dir / "raw.json", text); });
  fmt::print("rawwrite_ms {:.3f}\nwrite_ms {:.3f}\n", write.base * 1e3, write.measured * 1e3);
  fmt::print("write_vs_rawwrite {:.2f}\n", write.ratio);

  // ---- the commands over a data directory --------------------------------
  const fs::path data_dir = dir / "data";
  zelka::CoreAppOptions options;
  options.data_dir_resolver = [data_dir]() -> zelka::Result<fs::path> { return data_dir; };
  auto app = std::make_shared<zelka::CoreApp>(std::move(options));
  std::fflush(stdout);
  if (!zelka::setup_app(app)) return 1;
  const zelka::Store store{data_dir / "conversations", data_dir / "settings.json"};
  fill_data_dir(store, rng);
  std::size_t total = 0;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(store.conversations_dir)) {
    files.push_back(e.path());
    total += static_cast<std::size_t>(e.file_size());
  }
  fmt::print("data_dir_files {}\ndata_dir_bytes {}\n", files.size(), total);
  const Pair list = paired(
      runs,
      [&] {
        auto rows = call(app, "get_conversations", nlohmann::json::object());
        if (rows.json_or_error.size() < 1000 * 60) std::abort();
      },
      [&] {
        std::size_t n = 0;
        for (const auto& p : files) n += raw_read(p).size();
        if (n != total) std::abort();
      });
  fmt::print("read_all_ms {:.3f}\nlist_ms {:.3f}\n", list.base * 1e3, list.measured * 1e3);
  fmt::print("list_vs_read {:.2f}\n", list.ratio);

  zelka::ConversationFile big = conversation;
  big.id = "big";
  if (!store.write_conv_file(big)) return 1;
  const fs::path big_path = store.conversation_path("big");
  const nlohmann::json append_args = {{"conversationId", "big"}, {"role", "user"}, {"content", "one more line"}};
  const Pair append = paired(
      runs, [&] { call(app, "save_message", append_args); },
      [&] {
        const std::string bytes = raw_read(big_path);
        raw_write(dir / "raw-append.json", bytes);
      });
  fmt::print("rawio_ms {:.3f}\nappend_ms {:.3f}\n", append.base * 1e3, append.measured * 1e3);
  fmt::print("append_vs_rawio {:.2f}\n", append.ratio);

  app.reset();
  fs::remove_all(dir);
  return 0;
}
