// Usage as the real tool: usdcat <input> --flatten -o <output>.
// Keys of the ".conf" file, one "key=value" a line:
//   glb=<path>         copy this file to the output path
//   stderr_chars=<n>   write n characters to stderr: "é" at even positions, a digit at odd ones
//   stderr_text=<t>    write t to stderr
//   stderr_invalid=1   write bytes that are not UTF-8
//   exit=<n>           exit code (default 0)
//   signal=<n>         die by signal n
//   hang=1             block for ever (after the rest); hang=child also leaves a child holding
//                      stderr open
//   wait_for=<path>    before writing the output, wait until this file exists
// Every run also appends a line to "<its own path>.runs".

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::map<std::string, std::string> conf;
  {
    std::ifstream in(self + ".conf");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  {
    std::ofstream seen(self + ".seen.tmp");
    seen << "pid=" << ::getpid() << "\n";
    for (int i = 1; i < argc; ++i) seen << "arg=" << argv[i] << "\n";
    for (char** e = environ; *e; ++e) seen << "env=" << *e << "\n";
  }
  std::rename((self + ".seen.tmp").c_str(), (self + ".seen").c_str());
  std::ofstream(self + ".runs", std::ios::app) << ::getpid() << "\n";

  std::string output;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-o") output = argv[i + 1];
  }
  if (auto w = conf.find("wait_for"); w != conf.end()) {
    while (::access(w->second.c_str(), F_OK) != 0) ::usleep(2000);
  }
  if (auto g = conf.find("glb"); g != conf.end() && !output.empty()) {
    std::ifstream in(g->second, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream(output, std::ios::binary) << bytes;
  }
  if (auto n = conf.find("stderr_chars"); n != conf.end()) {
    const long count = std::strtol(n->second.c_str(), nullptr, 10);
    std::string text;
    for (long i = 0; i < count; ++i) {
      if (i % 2 == 0)
        text += "\xc3\xa9";
      else
        text.push_back(static_cast<char>('0' + (i / 2) % 10));
      if (text.size() >= 65536) {
        write_all(2, text);
        text.clear();
      }
    }
    write_all(2, text);
  }
  if (auto t = conf.find("stderr_text"); t != conf.end()) write_all(2, t->second);
  if (conf.count("stderr_invalid")) write_all(2, "bad \xff\xfe bytes");
  if (auto h = conf.find("hang"); h != conf.end()) {
    if (h->second == "child") {
      const pid_t child = ::fork();
      if (child == 0) {
        // Leaves the group, keeps stderr open.
        ::setpgid(0, 0);
        for (;;) ::pause();
      }
      std::ofstream(self + ".child.tmp") << child << "\n";
      std::rename((self + ".child.tmp").c_str(), (self + ".child").c_str());
    }
    for (;;) ::pause();
  }
  if (auto s = conf.find("signal"); s != conf.end()) {
    const int sig = std::atoi(s->second.c_str());
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  if (auto e = conf.find("exit"); e != conf.end()) return std::atoi(e->second.c_str());
  return 0;
}
