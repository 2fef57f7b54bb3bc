#pragma once

#include <memory>
#include <string_view>

namespace vorn {

// The one short bound of a local command's waits on its server, opened by the caller around
// all the command does: the calls it makes and the loads of the refresh after it, on this
// thread and in the tasks spawned under it, share it with the bound the library's own entries
// open. A server that does not answer then costs the command one bound in all: once a call
// under it went unanswered, the later ones fail at once, the refresh's included. The calls that
// cannot do without the server (content the copy lacks, a branch only the server holds) lift
// it as they lift the library's own. A call delegated to the service process
// (VORN_USE_SERVICE) opens a bound of its own there. Made and destroyed on one thread.
class LocalCommandWait {
 public:
  LocalCommandWait();
  ~LocalCommandWait();
  LocalCommandWait(const LocalCommandWait&) = delete;
  LocalCommandWait& operator=(const LocalCommandWait&) = delete;

 private:
  struct Bound;
  std::unique_ptr<Bound> bound_;
};

// Lifts an open LocalCommandWait for what a command cannot do without the server (a branch only
// the server holds): the calls made while it lives keep the full deadlines. Made and destroyed
// on one thread, inside the bound it lifts.
class FullCommandWait {
 public:
  FullCommandWait();
  ~FullCommandWait();
  FullCommandWait(const FullCommandWait&) = delete;
  FullCommandWait& operator=(const FullCommandWait&) = delete;

 private:
  struct Lifted;
  std::unique_ptr<Lifted> lifted_;
};

// Whether a call's error text says that the server was not heard: the call ran out of its
// time, or the connection was refused or lost. Nothing such an error says is the server's.
bool server_not_heard_text(std::string_view text);

}  // namespace vorn
