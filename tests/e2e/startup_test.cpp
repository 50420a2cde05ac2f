// The start-up decision on the emulated board: boot flag, reset cause and whether a startable
// image is installed; and the example application's requests for the bootloader.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>

#include "hw/regs.h"
#include "tests/e2e/session.h"

namespace e2e {
namespace {

// The word the bootloader leaves in RTC_BKP0R once it has served a watchdog flag.
constexpr uint32_t BOOT_FLAG_WATCHDOG_SERVED = 0xB0070010;

// What the board does after power-on.
enum class Outcome {
  handoff_at_once,        // into the installed image within 50 ms
  handoff_after_timeout,  // into the installed image when the 10 s wait has run out
  same_session,  // resident without a timeout: the first session is still running at 10.5 s
  new_session,   // resident with a timeout that has ended the first session by 10.5 s
};

struct Row {
  std::string name;
  std::optional<uint32_t> flag;
  emu::ResetCause cause;
  bool image;
  Outcome outcome;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class StartUp : public ::testing::TestWithParam<Row> {
 protected:
  static emu::Options options(const Row& row) {
    emu::Options o = board_options();
    o.boot_flag = row.flag;
    o.reset_cause = row.cause;
    return o;
  }
  StartUp() : board(options(GetParam())), client(board) {
    if (GetParam().image) install_image(board.chip(), read_file(target_file("example-app.bin")));
  }
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  emu::Board board;
  Session client;
};

// Sync and two of the three identification requests: the host is not yet established, so the
// timeout keeps running. The third request, and then an erase, succeed only in the same session.
void begin_identifying(Session& c) {
  ASSERT_EQ(c.sync(), Status::ok);
  ASSERT_EQ(c.info(1), 5u);
  ASSERT_EQ(c.info(2), 1070u);
}

using emu::ResetCause;

TEST_P(StartUp, FollowsTheDecisionTable) {
  const Row& row = GetParam();
  if (row.outcome == Outcome::same_session || row.outcome == Outcome::new_session) {
    client.run_for(20ms);
    begin_identifying(client);
    EXPECT_EQ(client.run_for(std::chrono::nanoseconds(10'500'000'000 - board.now_ns())).stop,
              emu::Stop::time);
    EXPECT_TRUE(client.handoffs().empty());
    ASSERT_EQ(client.info(4), AREA_SIZE);
    EXPECT_EQ(client.erase(), row.outcome == Outcome::same_session ? Status::ok : Status::invalid);
  } else {
    ASSERT_EQ(client.run_for(11s).stop, emu::Stop::handoff);
    const uint64_t at = client.events().back().at_ns;
    if (row.outcome == Outcome::handoff_at_once) {
      EXPECT_LT(at, 50'000'000u);
    } else {
      EXPECT_GE(at, 10'000'000'000u);
      EXPECT_LT(at, 10'050'000'000u);
    }
    EXPECT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
  }
  // Each request holds for one start only; a watchdog flag is marked as served.
  EXPECT_EQ(board.chip().backup_register(0),
            row.cause == ResetCause::iwdg ? BOOT_FLAG_WATCHDOG_SERVED : 0u);
}

using emu::BOOT_FLAG_FAST;
using emu::BOOT_FLAG_STAY;
INSTANTIATE_TEST_SUITE_P(
    Rows, StartUp,
    ::testing::Values(
        Row{"NoFlagNoImage", std::nullopt, ResetCause::por, false, Outcome::new_session},
        Row{"NoFlagWithImage", std::nullopt, ResetCause::pin, true, Outcome::handoff_after_timeout},
        Row{"UnknownFlagWithImage", 0xB0070003, ResetCause::por, true,
            Outcome::handoff_after_timeout},
        Row{"StayWithImage", BOOT_FLAG_STAY, ResetCause::por, true, Outcome::same_session},
        Row{"FastWithImage", BOOT_FLAG_FAST, ResetCause::sw, true, Outcome::handoff_at_once},
        Row{"FastNoImage", BOOT_FLAG_FAST, ResetCause::por, false, Outcome::same_session},
        Row{"WatchdogWithImage", std::nullopt, ResetCause::iwdg, true, Outcome::handoff_at_once},
        Row{"StayBeatsWatchdog", BOOT_FLAG_STAY, ResetCause::iwdg, true, Outcome::same_session},
        Row{"WatchdogNoImage", std::nullopt, ResetCause::iwdg, false, Outcome::same_session},
        Row{"WatchdogServedBefore", BOOT_FLAG_WATCHDOG_SERVED, ResetCause::iwdg, true,
            Outcome::handoff_after_timeout},
        Row{"ServedMarkAlone", BOOT_FLAG_WATCHDOG_SERVED, ResetCause::pin, true,
            Outcome::handoff_after_timeout}),
    [](const auto& info) { return info.param.name; });

// The application entered at once (fast flag), then asked for the bootloader.
class AppRequest : public ::testing::Test {
 protected:
  static emu::Options options() {
    emu::Options o = board_options();
    o.boot_flag = BOOT_FLAG_FAST;
    return o;
  }
  AppRequest() : board(options()), client(board) {
    install_image(board.chip(), read_file(target_file("example-app.bin")));
  }
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }
  void enter_app() {
    ASSERT_EQ(client.run_for(100ms).stop, emu::Stop::handoff);
    ASSERT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
  }
  std::vector<std::string> resets() const {
    std::vector<std::string> out;
    for (const emu::Event& e : client.events()) {
      if (const auto* r = std::get_if<emu::Reset>(&e.what)) out.push_back(r->cause);
    }
    return out;
  }

  emu::Board board;
  Session client;
};

// 'b' writes the stay flag and resets: the bootloader stays resident with no timeout.
TEST_F(AppRequest, RebootIntoTheBootloaderStaysResident) {
  enter_app();
  const uint64_t asked = board.now_ns();
  client.send(std::array<uint8_t, 1>{'b'});
  ASSERT_TRUE(client.wait_for_reset(100ms));
  EXPECT_EQ(resets(), (std::vector<std::string>{"por", "sw"}));
  client.run_for(20ms);  // the bootloader starts serving
  begin_identifying(client);
  EXPECT_EQ(client.run_for(std::chrono::nanoseconds(asked + 10'500'000'000 - board.now_ns())).stop,
            emu::Stop::time);
  EXPECT_EQ(client.handoffs().size(), 1u);
  ASSERT_EQ(client.info(4), AREA_SIZE);
  EXPECT_EQ(client.erase(), Status::ok);
  EXPECT_EQ(board.chip().backup_register(0), 0u);
}

// 'w' lets the watchdog reset the chip after about 0.5 s: the bootloader starts the image again
// at once.
TEST_F(AppRequest, WatchdogResetStartsTheApplicationAgainAtOnce) {
  enter_app();
  const uint64_t asked = board.now_ns();
  client.send(std::array<uint8_t, 1>{'w'});
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_EQ(resets(), (std::vector<std::string>{"por", "iwdg"}));
  const std::vector<emu::Event>& ev = client.events();
  const uint64_t reset_at = std::ranges::find_if(ev, [](const emu::Event& e) {
                              return std::holds_alternative<emu::Reset>(e.what) &&
                                     std::get<emu::Reset>(e.what).cause == "iwdg";
                            })->at_ns;
  EXPECT_GT(reset_at - asked, 400'000'000u);
  EXPECT_LT(reset_at - asked, 700'000'000u);
  EXPECT_EQ(client.handoffs().size(), 2u);
  EXPECT_LT(ev.back().at_ns - reset_at, 50'000'000u);
  EXPECT_NE(client.text().find("waiting for the watchdog"), std::string::npos);
  EXPECT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
}

// After a watchdog reset the bootloader is reached again by the reset button (the 10 s wait) and
// by the application's 'b' (resident, no timeout), whether or not the application removes the
// reset flags: the example application does; one that does not leaves IWDG1RSTF set through
// every later reset, which the test keeps set after each start of the application.
class AfterWatchdog : public AppRequest, public ::testing::WithParamInterface<bool> {
 protected:
  // Runs the application until its banner. The example application says whether a watchdog reset
  // started it and removes the flags; one that keeps them leaves them as it found them.
  void app_runs(bool says_watchdog) {
    const uint32_t flags = board.chip().peek(RCC_RSR);
    ASSERT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
    if (GetParam()) {
      EXPECT_EQ(client.wait_for_text("started after a watchdog reset", 1ms), says_watchdog);
      EXPECT_EQ(board.chip().peek(RCC_RSR), 0u) << "the application removes the flags";
    } else {
      board.chip().set_reset_flags(flags);
    }
  }
  bool bootloader_answers() { return client.sync() == Status::ok; }
};

TEST_P(AfterWatchdog, TheBootloaderStaysReachable) {
  enter_app();
  client.send(std::array<uint8_t, 1>{'w'});
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff) << "the watchdog reset starts it again";
  app_runs(true);

  // The reset button: an ordinary start with the 10 s wait.
  board.pin_reset();
  EXPECT_EQ(client.run_for(1s).stop, emu::Stop::time) << "fast-started after the reset button";
  ASSERT_TRUE(bootloader_answers());
  ASSERT_EQ(client.reboot(), Status::ok);  // no upload: the installed image starts
  ASSERT_EQ(client.run_for(200ms).stop, emu::Stop::handoff);
  app_runs(false);

  // 'b': the stay flag keeps the bootloader resident without a timeout.
  client.send(std::array<uint8_t, 1>{'b'});
  ASSERT_TRUE(client.wait_for_reset(100ms));
  EXPECT_EQ(client.run_for(11s).stop, emu::Stop::time) << "the application was started";
  ASSERT_TRUE(bootloader_answers());
  EXPECT_EQ(client.handoffs().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Apps, AfterWatchdog, ::testing::Bool(), [](const auto& info) {
  return info.param ? "AppRemovesTheFlags" : "AppKeepsTheFlags";
});

// The established host cancelled the timeout; a refusal once the 10 s have run out puts it back
// and so ends the session at once, and the image starts: the invalid pair leaves the UART whole
// before the hand-off stops its clock.
TEST(HandOff, SendsTheLastReplyWhole) {
  emu::Board board(board_options());
  Session client(board);
  install_image(board.chip(), read_file(target_file("example-app.bin")));
  client.run_for(20ms);
  client.identify();
  client.run_for(std::chrono::nanoseconds(10'100'000'000 - board.now_ns()));
  ASSERT_TRUE(client.handoffs().empty());
  EXPECT_EQ(client.transact(std::array<uint8_t, 1>{0x34}, 0, 50ms), Status::invalid);
  EXPECT_EQ(client.stop(), emu::Stop::handoff);
  for (const std::string& e : client.errors()) ADD_FAILURE() << e;
}

}  // namespace
}  // namespace e2e
