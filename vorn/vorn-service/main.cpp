#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vorn-base/shutdown.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-service/service.hpp"

int main(int argc, char** argv) {
  vorn::service::ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stdin-lifeline") {
      // The service stops once its standard input ends: a parent that holds the only writer
      // of that pipe takes the service with it, however it ends.
      options.lifeline_fd = 0;
    } else if (arg.starts_with("--request-time-limit-ms=")) {
      // How long a connection may take to send its request (the tests shorten it).
      options.request_time_limit =
          std::chrono::milliseconds(std::strtoull(argv[i] + arg.find('=') + 1, nullptr, 10));
    } else if (arg.starts_with("--reply-time-limit-ms=")) {
      // How long a reply may wait for its reader (the tests shorten it).
      options.reply_time_limit =
          std::chrono::milliseconds(std::strtoull(argv[i] + arg.find('=') + 1, nullptr, 10));
    } else if (arg.starts_with("--reply-bytes-limit=")) {
      // How many reply bytes may wait for their readers together (the tests lower it).
      options.reply_bytes_limit = std::strtoull(argv[i] + arg.find('=') + 1, nullptr, 10);
    } else if (arg.starts_with("--max-connections=")) {
      // How many connections are served at once (the tests lower it).
      options.max_connections = std::strtoull(argv[i] + arg.find('=') + 1, nullptr, 10);
    } else {
      std::fprintf(stderr, "vorn-service: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // The service waits for these on a descriptor of its own: no thread may take them first.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const int code = vorn::service::run_service(options);
  // What the served calls left to flush reaches the disk before the process ends.
  vorn::revision::wait_background_store_flushes();
  vorn::base::runtime_shutdown();
  return code;
}
