// Reads one JSON request a line and answers as QM_FAKE_WORKER_MODE says:
//   ok            writes the "out" file and answers {"id","ok":true,"pid"}
//   ready-space   announces itself as {"ready": true} (not ready by the protocol)
//   silent        never announces itself
//   wrong-id, bad-json, ok-false, ok-false-msg, ok-string, no-file, rss-edge, rss-high,
//   hang (never answers), eof (exits on the first request), big-line (a 2 MiB answer)
// QM_FAKE_WORKER_LOG, when set, names a file that receives every request line as read;
// QM_FAKE_WORKER_IMAGE, when set, names a file copied to "out" in place of the word "png".
// QM_FAKE_WORKER_PIDS, when set, names a file that receives this worker's pid, one line per
// answered request, written before the answer: tests learn who served a job from the job.
// QM_FAKE_WORKER_SRC_COPY, when set, names a file that receives a copy of each request's "src"
// file (the caller removes its own after the job): tests read what the worker was given.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main() {
  const char* env = std::getenv("QM_FAKE_WORKER_MODE");
  const std::string mode = env ? env : "ok";
  const char* log = std::getenv("QM_FAKE_WORKER_LOG");
  if (mode == "silent") {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  }
  std::cout << (mode == "ready-space" ? "{\"ready\": true}" : "{\"version\":1,\"ready\":true}")
            << "\n"
            << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (log) std::ofstream(log, std::ios::app) << line << "\n";
    if (mode == "eof") return 0;
    if (mode == "hang") {
      while (std::getline(std::cin, line)) {
      }
      return 0;
    }
    auto req = nlohmann::json::parse(line, nullptr, false);
    const std::uint64_t id = req.value("id", std::uint64_t{0});
    nlohmann::ordered_json reply;
    reply["id"] = mode == "wrong-id" ? id + 1 : id;
    if (mode == "bad-json") {
      std::cout << "this is not json\n" << std::flush;
      continue;
    }
    if (mode == "big-line") {
      std::cout << std::string(2 * 1024 * 1024, 'x') << "\n" << std::flush;
      continue;
    }
    if (mode == "ok-false") {
      reply["ok"] = false;
    } else if (mode == "ok-false-msg") {
      reply["ok"] = false;
      reply["error"] = "mesh is empty";
    } else if (mode == "ok-string") {
      reply["ok"] = "true";
    } else {
      reply["ok"] = true;
    }
    if (const char* copy = std::getenv("QM_FAKE_WORKER_SRC_COPY"); copy && req.contains("src")) {
      std::ofstream(copy, std::ios::binary)
          << std::ifstream(req["src"].get<std::string>(), std::ios::binary).rdbuf();
    }
    if (mode != "no-file" && req.contains("out")) {
      std::ofstream out(req["out"].get<std::string>(), std::ios::binary);
      if (const char* image = std::getenv("QM_FAKE_WORKER_IMAGE")) {
        out << std::ifstream(image, std::ios::binary).rdbuf();
      } else {
        out << "png";
      }
    }
    if (mode == "rss-edge") reply["rss"] = 1200000000ull;
    if (mode == "rss-high") reply["rss"] = 1200000001ull;
    reply["pid"] = static_cast<long>(::getpid());
    if (const char* pids = std::getenv("QM_FAKE_WORKER_PIDS"))
      std::ofstream(pids, std::ios::app) << ::getpid() << "\n";
    std::cout << reply.dump() << "\n" << std::flush;
  }
  return 0;
}
