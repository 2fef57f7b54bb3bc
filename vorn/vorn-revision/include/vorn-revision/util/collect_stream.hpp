#pragma once

#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/spawn.hpp"

namespace vorn::revision {

// Runs `producer` (which takes the sending half of a channel of `capacity` items and returns
// its result, dropping the sender when it ends) beside the caller, which receives the items
// in arrival order. `as_error(item)` is the error an item carries, if any: it ends the
// collection at once (the producer is cancelled). The producer's error is returned too; on
// success the result comes with every item sent before the channel closed.
template <class Item, class Result, class Error, class Producer, class AsError>
std::expected<std::pair<Result, std::vector<Item>>, Error> collect_stream(std::size_t capacity,
                                                                          Producer producer,
                                                                          AsError as_error) {
  namespace rt = facilities::runtime;
  auto [sender, receiver] = rt::bounded_channel<Item>(capacity);
  auto task =
      rt::spawn_blocking([producer = std::move(producer),
                          sender = std::move(sender)]() mutable -> std::expected<Result, Error> {
        rt::Sender<Item> mine = std::move(sender);
        return producer(std::move(mine));
      });
  std::vector<Item> items;
  for (;;) {
    auto item = receiver.recv();
    if (!item) break;
    if (auto error = as_error(*item)) {
      task.cancel();
      return std::unexpected(std::move(*error));
    }
    items.push_back(std::move(*item));
  }
  auto joined = task.join();
  if (!joined) return std::unexpected(Error::from_message("Task failure"));
  if (!*joined) return std::unexpected(std::move(joined->error()));
  return std::pair<Result, std::vector<Item>>(std::move(**joined), std::move(items));
}

}  // namespace vorn::revision
