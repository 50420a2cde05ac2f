// The host on the other end of UART7: it plays a scenario's frames one at a time, waits for each
// reply, and keeps a record of what the board acknowledged, against which the board is judged.
// It is the link behind the board's port, so it acts in the board's virtual time: it sends the
// next frame once a reply has gone quiet, or once it has waited long enough for one that does not
// come. After a reply it cannot match to its frame, it resyncs before the next one, as a careful
// host does: a byte hit on the line may have become another command (an erase read as a checksum
// verifies the update), and only a sync puts the board back in a known state.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kit/host/host.h"
#include "kit/host/link.h"
#include "scenario.h"

namespace h7fuzz {

// What the board acknowledged, as the host saw it.
struct Record {
  // Data of the program commands answered ok since the last erase answered ok, in order.
  std::vector<uint8_t> acknowledged;
  // Every frame since that erase was well formed and answered in full: the board parsed exactly
  // what the host meant, so its checksum must match the acknowledged data.
  bool exact = false;
  // The CRC of the last checksum answer that matched the acknowledged data, unless a sync has
  // been answered since: the board takes a sync after the checksum for a reopened upload, which
  // only a new checksum verifies.
  std::optional<uint32_t> verified_crc;
  // An ok checksum answer did not match: a careful host does not reboot before a new erase.
  bool verification_failed = false;
};

class HostModel final : public kit::host::Link {
 public:
  // chip_id: the board's identification word, against which the host checks its answer.
  HostModel(const Scenario& scenario, uint32_t chip_id, std::vector<std::string>& findings);

  // The board (re)started at virtual time 0 on a new Host; the host begins, or carries on with the
  // frames after the one in flight, 1 ms later.
  void board_started(kit::host::Host& host);
  // The board lost power: the frame in flight gets no answer and the record is no longer exact.
  void board_lost_power();

  bool finished() const { return phase_ == Phase::done; }
  const Record& record() const { return record_; }
  // Every chunk the board sent, with its time on the board's clock of the time.
  struct Sent {
    uint64_t at_ns;
    std::vector<uint8_t> bytes;
    bool operator==(const Sent&) const = default;
  };
  const std::vector<Sent>& sent() const { return sent_; }
  // Bytes handed to the board's port since it last started, in order.
  const std::vector<uint8_t>& delivered() const { return delivered_; }

  void receive(uint64_t now_ns, const std::function<void(uint8_t)>& sink) override;
  std::optional<uint64_t> next_arrival_ns() const override;
  void transmit(uint64_t now_ns, std::span<const uint8_t> bytes) override;
  uint64_t wait_real(uint64_t) override { return 0; }
  void set_baud(uint32_t) override {}

 private:
  enum class Phase { frames, resync, final_sync, done };

  void send(const Frame& frame, uint64_t at_ns);
  void reply_complete(uint64_t now_ns);
  // Judges the reply and updates the record; true when the reply is one the frame can get.
  bool judge(const Frame& frame, const std::vector<uint8_t>& reply);
  bool matches(const Frame& frame, const std::vector<uint8_t>& reply, bool ok) const;
  // Lets the line settle, drops what the board sends meanwhile, then syncs.
  void resync(uint64_t now_ns);
  // Sends the first frame from index on that the host would send, or the final sync.
  void start_frame(size_t index, uint64_t at_ns);
  Frame prepared(const Frame& frame) const;
  uint32_t acknowledged_crc() const;
  void finding(std::string what);

  const Scenario& scenario_;
  const uint32_t chip_id_;
  std::vector<std::string>& findings_;
  kit::host::Host* host_ = nullptr;
  Phase phase_ = Phase::frames;
  size_t index_ = 0;  // the frame in flight
  Frame in_flight_;
  unsigned sync_attempts_ = 0;

  struct Arrival {
    uint64_t at_ns;
    uint8_t byte;
  };
  std::deque<Arrival> arrivals_;
  uint64_t last_sent_ns_ = 0;
  std::optional<uint64_t> wake_ns_;  // when the host looks at the reply again
  uint64_t listen_from_ns_ = 0;      // bytes the board sends before this are dropped
  std::vector<uint8_t> reply_;
  std::vector<uint8_t> delivered_;
  std::vector<Sent> sent_;
  Record record_;
  uint32_t offset_ = 0;  // where the host believes the next program command writes
};

// The image the program_generated frames send: valid vectors, then a fixed pattern.
uint8_t new_image_byte(uint32_t offset);

}  // namespace h7fuzz
