// A stand-in for the model server in tests, started by the code under test.
//
//   (no arguments)  report what the process inherited, as JSON, into the file
//                   named by $ZELKA_FAKE_REPORT, then exit
//   serve PORT HEALTH [STATUS BODY]
//                   serve 127.0.0.1:PORT: /health answers HEALTH, /v1/status
//                   answers STATUS with BODY; runs until killed
//   idle            do nothing until killed
//   group PIDFILE   become a process group leader, start a grandchild in the
//                   group, write its id into PIDFILE, then idle

#include <dirent.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

[[noreturn]] void idle() {
  for (;;) ::pause();
}

std::string link_of(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

int report(int argc) {
  const char* path = std::getenv("ZELKA_FAKE_REPORT");
  if (path == nullptr) return 3;
  nlohmann::json out;
  out["argc"] = argc;
  out["stdin"] = link_of("/proc/self/fd/0");
  out["stdout"] = link_of("/proc/self/fd/1");
  out["stderr"] = link_of("/proc/self/fd/2");
  char cwd[PATH_MAX];
  out["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  const char* mark = std::getenv("ZELKA_FAKE_MARK");
  out["mark"] = mark ? nlohmann::json(mark) : nlohmann::json(nullptr);
  out["pgrp"] = ::getpgrp();
  out["ppid"] = ::getppid();
  out["fds"] = open_fds();
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  out["sigpipe_default"] = pipe_action.sa_handler == SIG_DFL;
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  out["sigusr1_blocked"] = sigismember(&blocked, SIGUSR1) == 1;
  std::ofstream(path) << out.dump();
  return 0;
}

int serve(int port, int health, int status, std::string body) {
  httplib::Server server;
  server.Get("/health", [health](const httplib::Request&, httplib::Response& res) {
    res.status = health;
    res.set_content("ok", "text/plain");
  });
  server.Get("/v1/status", [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  return server.listen("127.0.0.1", port) ? 0 : 4;
}

int group(const char* pid_file) {
  if (::setpgid(0, 0) != 0) return 5;
  const pid_t grandchild = ::fork();
  if (grandchild < 0) return 6;
  if (grandchild == 0) idle();
  const std::string temp = std::string(pid_file) + ".tmp";
  { std::ofstream(temp) << grandchild; }
  if (std::rename(temp.c_str(), pid_file) != 0) return 7;
  idle();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return report(argc);
  const std::string mode = argv[1];
  if (mode == "serve" && (argc == 4 || argc == 6)) {
    return serve(std::atoi(argv[2]), std::atoi(argv[3]), argc == 6 ? std::atoi(argv[4]) : 200,
                 argc == 6 ? argv[5] : "{\"backend\":\"local\",\"model_loaded\":true}");
  }
  if (mode == "idle") idle();
  if (mode == "group" && argc == 3) return group(argv[2]);
  return 2;
}
