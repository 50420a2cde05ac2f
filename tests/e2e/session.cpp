#include "tests/e2e/session.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "crc_oracle.h"
#include "failure.h"

namespace e2e {

namespace {

// The board moves to a new rate 5 ms after its ok pair.
constexpr auto BAUD_SWITCH = 6ms;

}  // namespace

uint32_t area_crc(std::span<const uint8_t> image) {
  return oracle::area_crc(image, AREA_SIZE);
}

std::filesystem::path target_file(std::string_view name) {
  const std::filesystem::path p = std::filesystem::path(H7_TARGET_DIR) / name;
  if (!std::filesystem::exists(p)) {
    throw std::runtime_error(p.string() + " is missing: build the target preset first");
  }
  return p;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot read");
  return {std::istreambuf_iterator<char>(in), {}};
}

void install_image(sim::Chip& chip, std::span<const uint8_t> image) {
  const std::vector<uint8_t> bytes = padded(image);
  std::ranges::copy(bytes, chip.flash().begin() + AREA_IN_FLASH);
}

std::span<const uint8_t> area(const sim::Chip& chip) {
  return chip.flash().subspan(AREA_IN_FLASH, AREA_SIZE);
}

std::vector<uint8_t> padded(std::span<const uint8_t> image) {
  if (image.size() > AREA_SIZE) throw std::invalid_argument("image larger than the area");
  std::vector<uint8_t> out(image.begin(), image.end());
  out.resize(AREA_SIZE, 0xFF);
  return out;
}

emu::Options board_options() {
  emu::Options o;
  o.firmware = target_file("h7boot.elf");
  o.speed = emu::Speed::fast;
  return o;
}

std::string_view name(Status s) {
  switch (s) {
    case Status::ok:
      return "ok";
    case Status::failed:
      return "failed";
    case Status::invalid:
      return "invalid";
    case Status::garbled:
      return "garbled";
    case Status::none:
      return "no reply";
  }
  return "?";
}

h7load::Limits one_sync() {
  h7load::Limits limits;
  limits.sync_attempts = 1;
  return limits;
}

Session::Session(emu::Board& board, h7load::Limits limits) : port_(board), client_(port_, limits) {
  board.on_event([this](const emu::Event& e) { events_.push_back(e); });
}

template <class Step>
Status Session::answer_to(Step step) {
  try {
    step();
    return Status::ok;
  } catch (const h7load::Failure&) {
    return client_.last_answer();
  }
}

Status Session::transact(std::span<const uint8_t> bytes, size_t data_len,
                         std::chrono::milliseconds limit) {
  return client_.command(bytes, data_len, limit).answer;
}

void Session::send(std::span<const uint8_t> bytes) {
  port_.write(bytes);
}

Status Session::sync() {
  return answer_to([&] { client_.sync(); });
}

std::optional<uint32_t> Session::info(uint8_t param) {
  std::optional<uint32_t> value;
  answer_to([&] { value = client_.device_info(param); });
  return value;
}

void Session::identify() {
  if (const Status s = sync(); s != Status::ok) {
    throw ProtocolError("sync: " + std::string(name(s)));
  }
  const std::array<std::pair<uint8_t, uint32_t>, 3> expected{{{1, 5}, {2, 1070}, {4, AREA_SIZE}}};
  for (const auto& [param, value] : expected) {
    const std::optional<uint32_t> got = info(param);
    if (got != value) {
      throw ProtocolError("device information " + std::to_string(param) + ": " +
                          (got ? std::to_string(*got) : "no ok reply"));
    }
  }
}

Status Session::set_baud(uint32_t baud) {
  const Status s = answer_to([&] { client_.set_baud(baud); });
  if (s == Status::ok) port_.pause(BAUD_SWITCH);
  return s;
}

Status Session::erase(bool all) {
  return answer_to([&] { client_.erase(all, [] {}); });
}

Status Session::program(std::span<const uint8_t> data) {
  return answer_to([&] { client_.program(data, 1, [](size_t) {}); });
}

Status Session::program_image(std::span<const uint8_t> image, unsigned in_flight) {
  std::vector<uint8_t> words(image.begin(), image.end());
  words.resize((words.size() + 3) / 4 * 4, 0xFF);
  return answer_to([&] { client_.program(words, in_flight, [](size_t) {}); });
}

std::optional<uint32_t> Session::checksum() {
  std::optional<uint32_t> crc;
  answer_to([&] { crc = client_.checksum([] {}); });
  return crc;
}

std::optional<std::vector<uint8_t>> Session::read_area(size_t length, unsigned in_flight) {
  struct Refused {};
  try {
    return client_.read(
        0, static_cast<uint32_t>(length), in_flight, [](size_t) {},
        [](const std::string&) { throw Refused{}; });
  } catch (const h7load::Failure&) {
    return std::nullopt;
  } catch (const Refused&) {
    return std::nullopt;
  }
}

Status Session::reboot() {
  bool ended = false;
  const Status s = answer_to([&] { ended = client_.reboot(); });
  return s == Status::ok && !ended ? Status::failed : s;
}

void Session::update(std::span<const uint8_t> image, unsigned in_flight) {
  identify();
  if (const Status s = erase(); s != Status::ok)
    throw ProtocolError("erase: " + std::string(name(s)));
  if (const Status s = program_image(image, in_flight); s != Status::ok) {
    throw ProtocolError("program: " + std::string(name(s)));
  }
  const std::optional<uint32_t> crc = checksum();
  if (!crc) throw ProtocolError("checksum: no ok reply");
  if (*crc != area_crc(image)) throw ProtocolError("checksum differs from the image's");
  if (const Status s = reboot(); s != Status::ok)
    throw ProtocolError("reboot: " + std::string(name(s)));
}

bool Session::wait_for_text(std::string_view text, std::chrono::nanoseconds limit) {
  return port_.run_until([&] { return this->text().find(text) != std::string::npos; }, limit);
}

bool Session::wait_for_reset(std::chrono::nanoseconds limit) {
  const size_t seen = events_.size();
  return port_.run_until(
      [&] {
        return std::any_of(
            events_.begin() + static_cast<std::ptrdiff_t>(seen), events_.end(),
            [](const emu::Event& e) { return std::holds_alternative<emu::Reset>(e.what); });
      },
      limit);
}

std::string Session::text() const {
  const std::span<const uint8_t> heard = port_.heard();
  return {heard.begin(), heard.end()};
}

std::vector<emu::Handoff> Session::handoffs() const {
  std::vector<emu::Handoff> out;
  for (const emu::Event& e : events_) {
    if (const auto* h = std::get_if<emu::Handoff>(&e.what)) out.push_back(*h);
  }
  return out;
}

std::vector<std::string> Session::errors() const {
  std::vector<std::string> out;
  for (const emu::Event& e : events_) {
    if (std::holds_alternative<emu::Fault>(e.what) ||
        std::holds_alternative<emu::ChipError>(e.what)) {
      out.push_back(e.json());
    }
  }
  return out;
}

}  // namespace e2e
