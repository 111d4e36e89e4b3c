/*
 * Finds which processes listen on a TCP port on a loopback or wildcard address. It reads the
 * kernel's IPv4 and IPv6 socket tables under /proc and collects the inodes of listening sockets on
 * that port. It then scans each process's fd directory for links to those inodes. Inodes that no
 * readable process holds are reported as one pid-0 entry. describe turns the list into text, and
 * held_outside and held_by_other_than build a skip reason from it, empty when the port is free or
 * held by the expected pid.
 */
#include "port_owner.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace zelka::testing {
namespace {

constexpr const char* kListen = "0A";  // TCP_LISTEN in /proc/net/tcp's "st" column

// The socket inodes listening on `port` on a loopback or wildcard address,
// from one of /proc/net/tcp or tcp6 (the current network namespace's).
void listening_inodes(const char* table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Rows that do not split into the ten leading columns are skipped rather than parsed.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListen) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string address = local.substr(0, colon);
    // The local column is address:port with the port in hex; for example "0100007F:24A3" gives
    // 0x24A3 = 9379.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    // Addresses are written in the kernel's byte order: 127.0.0.1 is 0100007F.
    const bool loopback_or_any = address == "0100007F" || address.find_first_not_of('0') == std::string::npos ||
                                 address == "00000000000000000000000001000000" ||
                                 address == "0000000000000000FFFF00000100007F";
    // An all-zero address of either length is the wildcard bind, and it counts like loopback.
    if (loopback_or_any) inodes.insert(inode);
  }
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::vector<PortListener> port_listeners(int port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  std::vector<PortListener> found;
  if (inodes.empty()) return found;
  std::set<std::string> seen;  // inodes whose holder was found
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename();
    // Only numeric entries under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // If a process's fd directory cannot be read, because the process belongs to another user or
    // has exited, the error leaves the loop empty.
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (link_ec || target.rfind("socket:[", 0) != 0) continue;
      // Strips "socket:[" and "]": "socket:[12345]" has 14 characters, so substr(8, 5) gives
      // "12345".
      const std::string inode = target.substr(8, target.size() - 9);
      if (inodes.count(inode) == 0) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      // One process may hold several matching sockets; each pid is listed once.
      if (!listened_by(found, pid)) found.push_back({pid, command_of(pid)});
      seen.insert(inode);
    }
  }
  // Any inode left without a found holder means some process could not be inspected.
  if (seen.size() < inodes.size()) found.push_back({0, "a process of another user"});
  return found;
}

bool listened_by(const std::vector<PortListener>& listeners, pid_t pid) {
  for (const auto& l : listeners) {
    if (l.pid == pid) return true;
  }
  return false;
}

std::string describe(const std::vector<PortListener>& listeners) {
  std::string out;
  for (const auto& l : listeners) {
    if (!out.empty()) out += ", ";
    out += l.pid == 0 ? l.command : "pid " + std::to_string(l.pid) + " (" + l.command + ")";
  }
  return out.empty() ? "nothing" : out;
}

std::string held_outside(int port) {
  const auto held = port_listeners(port);
  if (held.empty()) return {};
  // An empty list means nothing listens, so there is no reason to skip.
  return "127.0.0.1:" + std::to_string(port) + " is held by " + describe(held) + ", a program outside this test run";
}

std::string held_by_other_than(int port, pid_t pid) {
  const auto held = port_listeners(port);
  // When nothing listens, describe gives "nothing", so the reason still reads as a sentence.
  if (listened_by(held, pid)) return {};
  return "127.0.0.1:" + std::to_string(port) + " is held by " + describe(held) +
         ", not by the test's own server (pid " + std::to_string(pid) +
         "): a program outside this test run took the port";
}

}  // namespace zelka::testing
