#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "qm2-logging/event.hpp"

namespace qm2::logging {

// Stacked outputs, each behind its own target filter. The process-wide pipeline is one of
// these installed by init_logging; tests build their own and dispatch into it directly.
// Thread-safe once built (sinks must be safe for concurrent calls).
class Pipeline {
 public:
  void add(TargetFilter filter, std::shared_ptr<EventSink> sink);

  // Stamps the event with the current time and hands it to every sink whose filter accepts it.
  void dispatch(std::string_view target, Level level, std::span<const Field> fields) const;

  // True when some sink would take an event of this target and level.
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Stage {
    TargetFilter filter;
    std::shared_ptr<EventSink> sink;
  };
  std::vector<Stage> stages_;
};

// Installs `pipeline` as the process-wide one behind emit() and log_text(). Only the first
// call succeeds; later calls return false and leave the installed one in place.
bool install_pipeline(std::shared_ptr<const Pipeline> pipeline);

}  // namespace qm2::logging
