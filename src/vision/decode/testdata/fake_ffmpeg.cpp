// A stand-in for ffmpeg that speaks the decoder's pipes: it cuts standard
// input at the access unit delimiters the decoder appends, and for each
// packet writes one picture of the configured size to standard output (every
// byte the packet's index, modulo 256) and one framecrc line to standard
// error. FAKE_FFMPEG_SCRIPT scripts faults (comma-separated):
//   silent       read everything, answer nothing
//   hold         write a packet's picture only when the next packet arrives
//   skip=K       packet K gives no picture
//   garble=K     the line of packet K has an unparsable time
//   omit=K       no line for packet K
//   lines=L      replace every line by L ("neg", "huge", "repeat", "dur0",
//                "none")
//   exit=N       exit with status 1 after N packets
//   missingref=K print "Missing reference picture" twice at packet K
//   extra=K      packet K gives two pictures (every later line one ahead),
//                in the first run only
//   hwfail       exit at once with status 1 when run with -hwaccel
//   flood        write 1 MiB of standard error without a newline first
//   noise        write lines of garbage to standard error at about 10 MB/s
//                for as long as it runs
//   stopread=N   stop reading standard input after N packets, in the
//                first run only
//   die=K        write half the picture of packet K, then exit with status
//                1, in the first run only
//   bframes      as a decoder of B-frames: pictures come out in presentation
//                order (byte 6 of the packet, as the tests write it, every
//                byte of the picture), each once 2 later packets went in,
//                with the line of the packet that let it out
// FAKE_FFMPEG_LOG names a file that gets one line per run: the pid, then
// the arguments separated by '|'.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> Script() {
  std::map<std::string, std::string> s;
  const char* env = std::getenv("FAKE_FFMPEG_SCRIPT");
  std::string rest = env ? env : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    s[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return s;
}

long Num(const std::map<std::string, std::string>& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? -1 : std::atol(it->second.c_str());
}

void WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = write(fd, c, n);
    if (w <= 0) std::exit(2);
    c += w;
    n -= size_t(w);
  }
}

void Say(const std::string& s) { WriteAll(2, s.data(), s.size()); }

}  // namespace

int main(int argc, char** argv) {
  auto script = Script();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("FAKE_FFMPEG_LOG")) {
    std::string line = std::to_string(getpid());
    for (const auto& a : args) line += "|" + a;
    line += "\n";
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
    WriteAll(fd, line.data(), line.size());
    close(fd);
    const int again = open(log, O_RDONLY);
    if (lseek(again, 0, SEEK_END) > off_t(line.size())) {
      for (const char* first_run_only : {"extra", "stopread", "die"}) script.erase(first_run_only);
    }
    close(again);
  }
  bool hevc = false, hw = false;
  long w = 0, h = 0, skip_first = 0;
  std::string pix_fmt;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-f" && args[i + 1] == "hevc") hevc = true;
    if (args[i] == "-hwaccel") hw = true;
    if (args[i] == "-pix_fmt") pix_fmt = args[i + 1];
    if (args[i] == "-filter_complex") {
      const std::string& f = args[i + 1];
      const size_t sel = f.find("select=gte(n\\,");
      if (sel != std::string::npos) skip_first = std::atol(f.c_str() + sel + 14);
      std::sscanf(f.c_str() + f.find("scale=") + 6, "%ld:%ld", &w, &h);
    }
  }
  if (hw && script.count("hwfail")) {
    Say("hwaccel: device creation failed\n");
    return 1;
  }
  if (script.count("flood")) Say(std::string(1 << 20, 'x'));
  if (script.count("noise")) {
    // Lines of at most 100 bytes in writes below PIPE_BUF, so the checksum
    // lines between them stay whole.
    std::thread([] {
      std::string chunk;
      while (chunk.size() + 100 <= 4000) chunk += std::string(99, '#' + 1) + '\n';
      for (;;) {
        WriteAll(2, chunk.data(), chunk.size());
        std::this_thread::sleep_for(std::chrono::microseconds(400));
      }
    }).detach();
  }
  const size_t frame = pix_fmt == "nv12" ? size_t(w * h) * 3 / 2 : size_t(w * h) * 3;
  const std::string aud = hevc ? std::string("\0\0\0\1\x46\x01\x50", 7) : std::string("\0\0\0\1\x09\xf0", 6);
  const std::string lines = script.count("lines") ? script.at("lines") : "";
  std::string in;
  std::vector<uint8_t> picture(frame);
  long packet = 0;
  long held = -1;  // the picture "hold" keeps back
  long shift = 0;  // pictures emitted beyond one per packet
  std::vector<uint8_t> reorder;  // bframes: decoded pictures not yet out
  long shown = 0;                // bframes: pictures let out
  auto emit = [&](long packet_index) {
    const long k = packet_index + shift;
    if (k < skip_first) return;
    const long garble = Num(script, "garble"), omit = Num(script, "omit");
    char line[128];
    if (lines == "neg")
      std::snprintf(line, sizeof line, "0, -%ld, -%ld, 1, 4, 0x0\n", k + 1, k + 1);
    else if (lines == "huge")
      std::snprintf(line, sizeof line, "0, 1, 9223372036854775807, 1, 4, 0x0\n");
    else if (lines == "repeat")
      std::snprintf(line, sizeof line, "0, 0, 0, 1, 4, 0x0\n");
    else if (lines == "dur0")
      std::snprintf(line, sizeof line, "0, %ld, %ld, 0, 4, 0x0\n", k, k);
    else if (k == garble)
      std::snprintf(line, sizeof line, "0, %ld, x%ld, 1, 4, 0x0\n", k, k);
    else
      std::snprintf(line, sizeof line, "0, %ld, %ld, 1, 4, 0x00f000f0\n", k, k);
    if (k != omit && lines != "none") Say(line);
    std::memset(picture.data(), int(k & 0xff), picture.size());
    WriteAll(1, picture.data(), picture.size());
  };
  char buf[65536];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    for (size_t end; (end = in.find(aud)) != std::string::npos;) {
      const uint8_t presented = end > 6 ? uint8_t(in[6]) : 0;
      in.erase(0, end + aud.size());
      const long k = packet++;
      if (k == Num(script, "missingref")) {
        Say("[h264 @ 0x1] Missing reference picture, default is 0\n");
        Say("[h264 @ 0x1] Missing reference picture, default is 0\n");
      }
      if (k == Num(script, "die")) {
        WriteAll(1, picture.data(), picture.size() / 2);
        return 1;
      }
      if (script.count("silent") || k == Num(script, "skip")) {
        // no picture
      } else if (script.count("bframes")) {
        reorder.push_back(presented);
        if (reorder.size() > 2) {
          const auto first = std::min_element(reorder.begin(), reorder.end());
          const uint8_t value = *first;
          reorder.erase(first);
          if (shown++ >= skip_first) {
            Say("0, " + std::to_string(k) + ", " + std::to_string(k) + ", 1, 4, 0x00f000f0\n");
            std::memset(picture.data(), value, picture.size());
            WriteAll(1, picture.data(), picture.size());
          }
        }
      } else if (script.count("hold")) {
        if (held >= 0) emit(held);
        held = k;
      } else {
        emit(k);
        if (k == Num(script, "extra")) {
          shift++;
          emit(k);
        }
      }
      if (packet == Num(script, "exit")) return 1;
      if (packet == Num(script, "stopread")) {
        for (;;) pause();
      }
    }
  }
  return 0;
}
