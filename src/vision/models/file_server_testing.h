// Test helper: python3's http.server on loopback serving one folder, for
// fetches against a real HTTP server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tavrel::vision::models {

// python3 -m http.server on 127.0.0.1, serving one folder; its request log
// goes to a file so tests can count downloads.
class FileServer {
 public:
  explicit FileServer(const std::filesystem::path& root) : log_(root.string() + ".log") {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 2);
      close(out[0]);
      execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
            root.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const auto at = line.find(" port ");
    if (at == std::string::npos) throw std::runtime_error("http.server did not start: " + line);
    port_ = std::stoi(line.substr(at + 6));
  }
  ~FileServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  std::string Url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }
  int Gets(const std::string& file) const {
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("\"GET /" + file + " ") != std::string::npos;
    return n;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tavrel::vision::models
