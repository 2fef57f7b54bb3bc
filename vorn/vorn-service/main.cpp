#include <csignal>

#include "vorn-base/shutdown.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-service/service.hpp"

int main() {
  // The service waits for these on a descriptor of its own: no thread may take them first.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const int code = vorn::service::run_service();
  // What the served calls left to flush reaches the disk before the process ends.
  vorn::revision::wait_background_store_flushes();
  vorn::base::runtime_shutdown();
  return code;
}
