/*
 * Runs alert code against a simulated clock for the length of one test and gives tests small
 * helpers to read and write the files that code leaves behind. The base fixture is set up first
 * and torn down last, so the alert hooks are changed only inside its lifetime. Background senders
 * are drained before the hooks are cleared.
 */
#pragma once
// A temporary data folder, a simulated service clock and the alert senders enabled inside
// the test program; everything is put back afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/files.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/live/alerts.h"
#include "orvik_trader/live/service_clock.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik::test {

class AlertsTest : public DataFolderTest {
 protected:
  // Thursday 8 October 2026, 13:35:28 Eastern (daylight time).
  static SysTime start_time() {
    return from_eastern(date::local_days{date::year{2026} / 10 / 8} + std::chrono::hours(13) +
                        std::chrono::minutes(35) + std::chrono::seconds(28));
  }

  void SetUp() override {
    DataFolderTest::SetUp();
    live::set_service_clock(&clock_);
    live::_override_running_under_test(false);
  }
  void TearDown() override {
    // Must come first: a sender left over from the test may still use the clock and the send
    // function that the next lines take away.
    live::flush_pending(600);
    live::set_mail_send_function(nullptr);
    live::set_service_credentials_source(nullptr);
    live::set_startup_grace_probe(nullptr);
    live::_reset_after_exit_for_tests();
    live::_override_running_under_test(std::nullopt);
    // The clock is a member of this object, so the global pointer to it has to go before the
    // object does.
    live::set_service_clock(nullptr);
    DataFolderTest::TearDown();
  }

  static std::string slurp(const std::filesystem::path& p) {
    // Binary mode keeps CRLF and LF as stored, so comparisons are byte for byte.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static json read_json(const std::filesystem::path& p) { return parse_json(slurp(p)); }
  static void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> error_log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(alert_errors_log());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void save_alerts(const std::string& level, const std::string& email) {
    live::save_alert_settings(level, email);
  }

  SimulatedClock clock_{start_time()};
};

}  // namespace orvik::test
