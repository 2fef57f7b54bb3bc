// The wrapper that submit_memory_bench runs `git` under (see child_peak there): runs its script
// by sh in a folder, as a child subreaper reaps every process below it, and writes the largest
// one's peak resident size in KiB (-1 when the script failed) to a pipe. A program of its own
// and a small one: the peak of a process includes what it was forked from until its exec.
//   submit_memory_peak_wrapper <fd> <folder> <script>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int fd = std::atoi(argv[1]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t sh = ::fork();
  if (sh == 0) {
    if (::chdir(argv[2]) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", argv[3], static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int sh_status = -1;
  for (int status = 0;;) {
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0) break;  // no descendant left
    if (done == sh) sh_status = status;
  }
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const bool ok = sh > 0 && WIFEXITED(sh_status) && WEXITSTATUS(sh_status) == 0;
  const long kib = ok ? usage.ru_maxrss : -1;
  return ::write(fd, &kib, sizeof kib) == sizeof kib ? 0 : 1;
}
