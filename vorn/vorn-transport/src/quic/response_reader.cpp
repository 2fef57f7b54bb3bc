#include "vorn-transport/quic/response_reader.hpp"

#include <algorithm>
#include <cstring>

#include "../transport_log.hpp"

namespace vorn::transport::quic {

namespace rt = facilities::runtime;

namespace {
constexpr std::string_view kTarget = "vorn_transport::quic::response_reader";
}

bool PendingTable::register_command(std::uint32_t id, ReplySender reply,
                                    rt::CancellationToken taken) {
  map_.insert(id, std::make_shared<Waiting>(std::move(reply), std::move(taken)));
  if (!closed()) return true;
  // The reader ended while we inserted; its sweep may not see us any more.
  return !map_.remove(id).has_value();
}

std::optional<ReplySender> PendingTable::take(std::uint32_t id) {
  auto entry = map_.remove(id);
  if (!entry) return std::nullopt;
  return std::move((*entry)->sender);
}

void PendingTable::close_and_fail(const QuicClientError& failure) {
  closed_.store(true, std::memory_order_release);
  while (map_.size() > 0) {
    for (const auto& [id, unused] : map_.entries()) {
      (void)unused;
      if (auto entry = map_.remove(id)) (void)(*entry)->sender.send(std::unexpected(failure));
    }
  }
}

ResponseReader::ResponseReader(ReaderInputs inputs, std::shared_ptr<PendingTable> pending)
    : in_(std::move(inputs)), pending_(std::move(pending)) {}

ResponseReader::~ResponseReader() {
  if (!ended_) finish(std::nullopt);
}

void ResponseReader::note_receive() {
  if (!in_.last_receive_ms) return;
  rt::SleepClock& clock = in_.clock ? *in_.clock : rt::system_clock();
  auto elapsed = clock.now() - in_.created_at;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  in_.last_receive_ms->store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms),
                             std::memory_order_relaxed);
}

void ResponseReader::on_data(std::uint64_t offset, io::IoBytes piece) {
  if (ended_) return;
  note_receive();
  if (offset != position_) {
    // Data already consumed (a retransmission overlapping the position) is cut off.
    if (offset < position_) {
      std::uint64_t skip = position_ - offset;
      if (skip >= piece.size()) return;
      piece = piece.slice(skip, piece.size() - skip);
      offset = position_;
    } else {
      ahead_.emplace(offset, std::move(piece));
      return;
    }
  }
  consume(piece);
  while (!ended_) {
    auto it = ahead_.find(position_);
    if (it == ahead_.end()) break;
    io::IoBytes next = std::move(it->second);
    ahead_.erase(it);
    consume(next);
  }
}

void ResponseReader::on_end() {
  if (!ended_) finish(std::nullopt);
}

void ResponseReader::on_error(std::string_view text, std::optional<std::uint64_t> transport_code) {
  if (ended_) return;
  log_at(vorn::base::kLogInfo, kTarget,
         [&] { return std::string("Error reading chunk: ").append(text); });
  const bool crypto = transport_code && *transport_code >= 0x100 && *transport_code <= 0x1FF;
  finish(QuicClientError(crypto ? QuicErrorKind::CrytpoError : QuicErrorKind::Read));
}

void ResponseReader::consume(const io::IoBytes& piece) {
  const std::size_t header_len = in_.v4 ? kLongHeaderSize : kShortHeaderSize;
  std::size_t at = 0;
  const std::size_t n = piece.size();
  while (at < n && !ended_) {
    if (!header_) {
      std::size_t take = std::min(header_len - header_filled_, n - at);
      std::memcpy(header_buf_ + header_filled_, piece.data() + at, take);
      header_filled_ += take;
      at += take;
      position_ += take;
      if (header_filled_ < header_len) return;
      header_filled_ = 0;
      std::span<const std::uint8_t> bytes(header_buf_, header_len);
      CommandHeader h = in_.v4 ? parse_long_command_header(bytes) : parse_command_header(bytes);
      if (h.command_id == 0 || h.size_or_status > in_.max_message_size) {
        finish(QuicClientError::invalid_response(h));
        return;
      }
      if (h.size_or_status == 0 || h.error) {
        complete(h, {});
        continue;
      }
      header_ = h;
      body_filled_ = 0;
      std::size_t want = h.size_or_status;
      if (n - at >= want) {
        io::IoBytes body = piece.slice(at, want);
        at += want;
        position_ += want;
        header_.reset();
        complete(h, std::move(body));
        continue;
      }
      body_ = io::IoBytes::uninitialized(want);
      continue;
    }
    std::size_t want = header_->size_or_status - body_filled_;
    std::size_t take = std::min(want, n - at);
    std::memcpy(body_.writable_data() + body_filled_, piece.data() + at, take);
    body_filled_ += take;
    at += take;
    position_ += take;
    if (body_filled_ == header_->size_or_status) {
      CommandHeader h = *header_;
      header_.reset();
      complete(h, std::move(body_));
      body_ = {};
    }
  }
}

void ResponseReader::complete(const CommandHeader& header, io::IoBytes body) {
  auto waiter = pending_->take(header.command_id);
  if (!waiter) {
    finish(QuicClientError::unexpected_command(header));
    return;
  }
  CommandReply reply =
      header.error
          ? CommandReply(std::unexpected(QuicClientError::from_status(header.size_or_status)))
          : CommandReply(std::move(body));
  if (!waiter->send(std::move(reply))) {
    log_at(vorn::base::kLogInfo, kTarget,
           [] { return std::string("Failed to transfer QUIC command result back to reader"); });
  }
}

void ResponseReader::finish(std::optional<QuicClientError> failure) {
  ended_ = true;
  failure_ = failure;
  ahead_.clear();
  body_ = {};
  header_.reset();
  const bool crypto = failure && failure->kind() == QuicErrorKind::CrytpoError;
  pending_->close_and_fail(
      QuicClientError(crypto ? QuicErrorKind::CrytpoError : QuicErrorKind::Terminated));
  done_.cancel();
}

std::optional<QuicClientError> run_response_reader(StreamSource& source, ResponseReader& reader) {
  while (!reader.ended()) {
    StreamEvent event = source.next(reader.max_message_size());
    if (auto* piece = std::get_if<StreamPiece>(&event)) {
      reader.on_data(piece->offset, std::move(piece->bytes));
    } else if (std::holds_alternative<StreamEnd>(event)) {
      reader.on_end();
    } else {
      const auto& f = std::get<StreamFailure>(event);
      reader.on_error(f.text, f.transport_code);
    }
  }
  return reader.failure();
}

}  // namespace vorn::transport::quic
