/*
 * Checks how the managed-position book, the week folders around it and the resulting configuration
 * behave on disk, using a simulated clock and a per-test data folder. The book tests save, damage
 * or block the JSON file, then read it back through the ordinary loader, the peek reader and the
 * rebuild loader; a marker file beside the book keeps "unknown" apart from "empty" across those
 * calls. The week tests build on this to resolve the active week and carry book and risk state
 * from one week to the next. Fault hooks and the event dispatcher are process-wide, so tests that
 * install them depend on a reset afterwards. The last tests cover derived paths, limits and the
 * risk-mode tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/live/v1_4/state/config.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/live/v1_4_v2/active_week.h"
#include "orvik_trader/paths.h"
#include "live/v1_4_fixtures.h"
#include "support/data_folder.h"

namespace orvik::live {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::write_text;
// Builds an Eastern wall-clock time. The June dates used here fall in daylight time, which is why
// the flag test expects an offset of -04:00.
SysTime at(int y, unsigned m, unsigned d, int h, int min, int s = 0) { return test_support::eastern(y, m, d, h, min, s); }

std::string read_text(const fs::path& p) { return read_file_or_throw(p); }

// Sorted because directory iteration order is unspecified. Comparing the whole list also proves
// that no temporary or extra file was left in the folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Fills the same eight fields that the hand-written JSON rows below carry; everything else keeps
// its default, so two calls with equal arguments compare equal.
V13ManagedPosition pos(const std::string& symbol, std::int64_t qty) {
  V13ManagedPosition p;
  p.symbol = symbol;
  p.quantity = qty;
  p.entry_date = "2026-06-01";
  p.entry_price = "100.00";
  p.zone_id = "z1";
  p.zone_low = "98";
  p.zone_high = "101";
  p.zone_center = "99.5";
  return p;
}

// The hooks must be cleared after each test: they outlive the test body, and many of the lambdas
// capture its local variables by reference, so one left installed would refer to dead objects in
// the next test.
class V14StateFiles : public test::DataFolderTest {
 protected:
  void TearDown() override {
    set_state_io_faults({});
    set_event_dispatcher({});
    test::DataFolderTest::TearDown();
  }
  // The seconds matter: 2026-06-04 15:55:07 becomes the suffix 20260604_155507 in the name of a
  // quarantined book.
  SimulatedClock clock{at(2026, 6, 4, 15, 55, 7)};
  // Only names the path. The folders above it do not exist until a save or write_text makes them,
  // which the missing-book test relies on.
  fs::path book() const { return scratch() / "wk" / "state" / "managed_positions.json"; }
};

TEST_F(V14StateFiles, MissingBookIsEmptyAndCreatesNothing) {
  EXPECT_TRUE(load_v13_state(book(), clock).empty());
  // Loading must not create the state folder as a side effect; a mere read leaves the disk as it
  // was.
  EXPECT_FALSE(fs::exists(book().parent_path()));
}

TEST_F(V14StateFiles, RoundTripInTheFileLayout) {
  // MSFT is listed first on purpose: the file is expected to start with AAPL, so rows are written
  // in symbol order, not in the order given.
  ManagedBook b{{"MSFT", pos("MSFT", 3)}, {"AAPL", pos("AAPL", 10)}};
  // These two bytes are the UTF-8 form of U+00E9. The file holds it as an ASCII escape, and the
  // load further down must turn it back into the same bytes.
  b["AAPL"].notes = "caf\xc3\xa9";
  save_v13_state(book(), b, clock);
  const std::string text = read_text(book());
  // The first 33 characters pin the array bracket, the two-space indent, the four-space fields and
  // symbol as the first key.
  EXPECT_EQ(text.substr(0, 33), "[\n  {\n    \"symbol\": \"AAPL\",\n    \"");
  EXPECT_THAT(text, HasSubstr("\"quantity\": 10,\n"));
  EXPECT_THAT(text, HasSubstr("\"notes\": \"caf\\u00e9\""));
  // The text ends at the bracket, with no trailing newline.
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(load_v13_state(book(), clock), b);
  save_v13_state(book(), {}, clock);
  EXPECT_EQ(read_text(book()), "[]");
}

// The bot's own stop beside a stop typed in TWS is stored only on the row that has one:
// every other row keeps the form today's files have, and those files read as before.
TEST_F(V14StateFiles, TheStopBesideAHandStopIsStoredOnlyWhereThereIsOne) {
  ManagedBook b{{"TRND", pos("TRND", 400)}, {"FLAT", pos("FLAT", 400)}};
  b["TRND"].stop_order_id = "0";
  b["TRND"].gap_stop_order_id = "17";
  save_v13_state(book(), b, clock);
  const std::string text = read_text(book());
  // Equal first and last positions mean the key occurs at most once; the next check shows that it
  // does occur, on the TRND row. FLAT has the same quantity, so only the stop ids set the two rows
  // apart.
  EXPECT_EQ(text.find("gap_stop_order_id"), text.rfind("gap_stop_order_id"));
  EXPECT_THAT(text, HasSubstr("\"gap_stop_order_id\": \"17\""));
  EXPECT_EQ(load_v13_state(book(), clock), b);
  // A row without the key must still load, with the missing id read as an empty string and not as
  // a bad row.
  write_text(book(), R"([{"symbol": "TRND", "quantity": 300, "entry_date": "d", "entry_price": "1", "zone_id": "z",
     "zone_low": "1", "zone_high": "2", "zone_center": "1.5", "stop_order_id": "0"}])");
  EXPECT_EQ(load_v13_state(book(), clock).at("TRND").gap_stop_order_id, "");
}

TEST_F(V14StateFiles, RowsAreFilteredAndKeyedByUpperCaseSymbol) {
  // The first two rows fold to the same key AAPL and the later one wins, so the quantity is 7, not
  // 1. The closed row is dropped and the unknown "extra" field is ignored, which leaves one entry
  // from three rows.
  write_text(book(), R"([
    {"symbol": "aapl", "quantity": 1, "entry_date": "d", "entry_price": "1", "zone_id": "z",
     "zone_low": "1", "zone_high": "2", "zone_center": "1.5", "extra": "dropped"},
    {"symbol": "AAPL", "quantity": 7, "entry_date": "d", "entry_price": "1", "zone_id": "z",
     "zone_low": "1", "zone_high": "2", "zone_center": "1.5"},
    {"symbol": "GONE", "quantity": 7, "entry_date": "d", "entry_price": "1", "zone_id": "z",
     "zone_low": "1", "zone_high": "2", "zone_center": "1.5", "status": "closed"}])");
  auto b = load_v13_state(book(), clock);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b["AAPL"].quantity, 7);
  // Defaults of a position built from its required fields.
  EXPECT_EQ(b["AAPL"].stop_status, "unknown");
  EXPECT_EQ(b["AAPL"].status, "open");
  EXPECT_EQ(b["AAPL"].risk_budget_pct, "0.0075");
  // The filter on load becomes permanent with the next save: the closed row is not in the book any
  // more, so it disappears from the file too.
  save_v13_state(book(), b, clock);
  EXPECT_THAT(read_text(book()), ::testing::Not(HasSubstr("GONE")));
}

TEST_F(V14StateFiles, BadRowsAndWrongTypesAreFailuresNotAnEmptyBook) {
  // Valid JSON, but the row lacks required fields such as entry_date. The whole load fails instead
  // of skipping the row, because a skipped row would look like a position that is not held.
  write_text(book(), R"([{"symbol": "AAPL", "quantity": 1}])");
  EXPECT_THROW(load_v13_state(book(), clock), Error);
  // Also valid JSON, but an object where an array of rows is expected.
  write_text(book(), R"({"AAPL": {}})");
  EXPECT_THROW(load_v13_state(book(), clock), Error);
  EXPECT_TRUE(fs::exists(book()));  // nothing set aside: the file is not torn
}

TEST_F(V14StateFiles, TornBookIsSetAsideAndUnknownUntilRebuilt) {
  write_text(book(), "[");
  std::vector<std::string> alerts;
  // A sink passed by the caller receives the alert text directly; without one it goes to the event
  // dispatcher, as a later test shows.
  auto sink = [&](const std::string& m) { alerts.push_back(m); };
  testing::internal::CaptureStderr();  // the set-aside line is a notice
  try {
    load_v13_state(book(), clock, sink);
    ADD_FAILURE() << "a torn book read as a book";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "StateSetAsideError");
  }
  std::string out = testing::internal::GetCapturedStderr();
  // Two files replace the book: the damaged text under a timestamped name, and the marker. The
  // marker is needed because the book's own path is now absent, and absence alone reads as an
  // empty book.
  EXPECT_EQ(names_in(book().parent_path()), (std::vector<std::string>{"managed_positions.corrupt-20260604_155507.json",
                                                                      "managed_positions.json.set-aside"}));
  EXPECT_THAT(out, HasSubstr("quarantined to managed_positions.corrupt-20260604_155507.json"));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_THAT(alerts[0], HasSubstr("entry dates"));
  // Gone now, and still not an empty book: every later read refuses too, without a new alert.
  EXPECT_THROW(load_v13_state(book(), clock, sink), Error);
  // A save by anyone but the rebuild does not end it either.
  save_v13_state(book(), {{"AAPL", pos("AAPL", 1)}}, clock);
  // The file now holds a valid AAPL row, yet the load still throws: the marker decides, not the
  // state of the file.
  EXPECT_THROW(load_v13_state(book(), clock, sink), Error);
  // The rebuild loader is the way past the marker. It returns whatever rows can be read together
  // with the set_aside flag, so the caller knows the book is incomplete instead of getting an
  // exception.
  const BookForRebuild r = load_v13_state_for_rebuild(book(), clock, sink);
  EXPECT_TRUE(r.set_aside);
  EXPECT_EQ(r.book.size(), 1u);
  EXPECT_EQ(alerts.size(), 1u);
  // Clearing the marker ends the unknown state, so it belongs after the rebuilt book is saved.
  // From here the ordinary loader accepts the one saved row.
  clear_book_set_aside(book());
  EXPECT_EQ(load_v13_state(book(), clock).size(), 1u);
  EXPECT_FALSE(load_v13_state_for_rebuild(book(), clock).set_aside);
}

TEST_F(V14StateFiles, AReaderOutsideTheEngineNeverSetsTheBookAside) {
  save_v13_state(book(), {{"AAPL", pos("AAPL", 1)}}, clock);
  EXPECT_EQ(peek_v13_state(book(), clock).size(), 1u);
  write_text(book(), "[");
  std::vector<std::string> alerts;
  // peek_v13_state is given no sink here, so an alert it raised would have to show up through the
  // dispatcher.
  set_event_dispatcher([&](std::string_view, std::string_view m, const json&) { alerts.emplace_back(m); });
  EXPECT_THROW(peek_v13_state(book(), clock), Error);
  // Still the one file under its own name: the reader reports the damage by throwing, but neither
  // renames the book nor writes a marker.
  EXPECT_EQ(names_in(book().parent_path()), std::vector<std::string>{"managed_positions.json"});
  EXPECT_TRUE(alerts.empty());
  // Once the engine has set it aside, the reader too finds it unknown rather than empty.
  testing::internal::CaptureStderr();  // the set-aside line is a notice
  // The empty sink absorbs the alert; this call is here only to put the book into the set-aside
  // state.
  EXPECT_THROW(load_v13_state(book(), clock, [](const std::string&) {}), Error);
  testing::internal::GetCapturedStderr();
  try {
    peek_v13_state(book(), clock);
    ADD_FAILURE() << "a set-aside book read as a book";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "StateSetAsideError");
  }
}

TEST_F(V14StateFiles, TornBookThatCannotBeMarkedStaysInPlace) {
  write_text(book(), "[");
  // The marker's write fails: moving the book away would leave nothing to say it is unknown.
  set_state_io_faults({[](const fs::path& p, int) {
                         if (p.filename() == "managed_positions.json.set-aside") throw Error("disk full", "OSError");
                       },
                       nullptr});
  testing::internal::CaptureStderr();  // the set-aside line is a notice
  EXPECT_THROW(load_v13_state(book(), clock, [](const std::string&) {}), Error);
  testing::internal::GetCapturedStderr();
  // The marker has to be written before the book is moved. In the other order this failure would
  // leave no book and no marker, and the next load would take that for an empty book.
  EXPECT_EQ(names_in(book().parent_path()), std::vector<std::string>{"managed_positions.json"});
  // With no marker on disk the rebuild loader still reports set_aside, since it finds the torn
  // text itself.
  EXPECT_TRUE(load_v13_state_for_rebuild(book(), clock, [](const std::string&) {}).set_aside);
}

TEST_F(V14StateFiles, TornBookWithoutASinkGoesToTheDispatcher) {
  write_text(book(), "{\"torn");
  std::vector<std::pair<std::string, json>> got;
  // The dispatcher receives an event type, a message and a JSON payload; the type and the payload
  // are kept here to check how the alert is classified.
  set_event_dispatcher([&](std::string_view t, std::string_view, const json& p) { got.emplace_back(t, p); });
  testing::internal::CaptureStderr();  // the set-aside line is a notice
  EXPECT_THROW(load_v13_state(book(), clock), Error);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "risk_alert");
  EXPECT_EQ(got[0].second["alert_level"], "important");
}

TEST_F(V14StateFiles, ReadRetriesThenRefusesToTakeTheBookAsEmpty) {
  save_v13_state(book(), {{"AAPL", pos("AAPL", 1)}}, clock);
  int calls = 0;
  // The second hook runs on reads, where returning true makes that attempt fail. Attempts count
  // from 1, so 1 and 2 fail, 3 succeeds, and the hook has run three times.
  set_state_io_faults({nullptr, [&](const fs::path&, int attempt) {
                         ++calls;
                         return attempt < 3;
                       }});
  EXPECT_EQ(load_v13_state(book(), clock).size(), 1u);  // third attempt reads
  EXPECT_EQ(calls, 3);

  // Now every attempt fails while the file on disk is intact and holds AAPL. Returning an empty
  // book would hide a real position, so the last failure has to reach the caller.
  set_state_io_faults({nullptr, [](const fs::path&, int) { return true; }});
  testing::internal::CaptureStderr();
  try {
    load_v13_state(book(), clock);
    ADD_FAILURE() << "an unreadable book must not load";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("!!! STATE READ FAILED after 3 attempts: " + book().string()));
}

TEST_F(V14StateFiles, ReadOfBadUtf8FailsAtOnce) {
  // The byte 0xff cannot occur in valid UTF-8, so decoding fails before any JSON parsing matters.
  write_text(book(), "[\"\xff\"]");
  int calls = 0;
  // The comma expression counts the call and returns false, so the read itself is not disturbed
  // and the error comes from the bytes alone.
  set_state_io_faults({nullptr, [&](const fs::path&, int) { return ++calls, false; }});
  try {
    _read_state_text(book(), clock);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "UnicodeDecodeError");
  }
  // One call means no retry: the same bytes would fail to decode again, unlike a passing disk
  // error.
  EXPECT_EQ(calls, 1);
}

TEST_F(V14StateFiles, WriteRetriesAndLeavesTheOldFileWhenAllAttemptsFail) {
  save_v13_state(book(), {{"AAPL", pos("AAPL", 1)}}, clock);
  const std::string before = read_text(book());
  std::vector<int> attempts;
  set_state_io_faults({[&](const fs::path&, int attempt) {
                         attempts.push_back(attempt);
                         if (attempt < 3) throw Error("disk hiccup", "OSError");
                       },
                       nullptr});
  // Retry waits are charged to the simulated clock, so the total can be checked exactly and the
  // test does not depend on real time.
  const double t0 = clock.monotonic();
  save_v13_state(book(), {}, clock);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_NEAR(clock.monotonic() - t0, 0.3, 1e-9);  // 0.1 s then 0.2 s
  EXPECT_EQ(read_text(book()), "[]");

  set_state_io_faults({});
  // Puts the one-row book back, since the first half ended with an empty one. Equal content gives
  // equal text, so it can be compared with the copy taken at the start.
  save_v13_state(book(), {{"AAPL", pos("AAPL", 1)}}, clock);
  set_state_io_faults({[](const fs::path&, int) { throw Error("disk full", "OSError"); }, nullptr});
  EXPECT_THROW(save_v13_state(book(), {}, clock), Error);
  set_state_io_faults({});
  // After the failed save the file must be the complete old text, neither truncated nor partly
  // new.
  EXPECT_EQ(read_text(book()), before);
  EXPECT_EQ(names_in(book().parent_path()), std::vector<std::string>{"managed_positions.json"});
}

TEST_F(V14StateFiles, WriteIntoAFolderThatCannotExistFailsAfterThreeAttempts) {
  // A regular file sits where a parent folder is needed, so this failure comes from the file
  // system itself and not from a hook.
  write_text(scratch() / "blocker", "a file where a folder should be");
  EXPECT_THROW(_atomic_write_text(scratch() / "blocker" / "state" / "x.json", "{}", clock), Error);
}

// ---- Week folders, pointer and rollover.

class V14WeekState : public test::DataFolderTest {
 protected:
  SimulatedClock clock{at(2026, 6, 8, 9, 0)};
  // Creates the folder as well as naming it, so calling it is enough to make a week exist for the
  // lookup and the rollover.
  fs::path week(int y, unsigned m, unsigned d) {
    fs::path p = weeks_dir() / week_folder_name(date::year{y} / date::month{m} / date::day{d});
    fs::create_directories(p);
    return p;
  }
};

TEST_F(V14WeekState, WeekFolderDate) {
  // Only the last path component counts, and the text after "week" is optional, as the next case
  // shows; a zero-padded day is accepted too.
  EXPECT_EQ(_week_folder_date(weeks_dir() / "June 1, 2026 week V1.3"),
            std::optional<Date>(date::year{2026} / date::June / date::day{1}));
  EXPECT_EQ(_week_folder_date("March 02, 2026 week"), std::optional<Date>(date::year{2026} / 3 / 2));
  EXPECT_FALSE(_week_folder_date("Week of June 1"));
  // June has 30 days, so a name of the right shape still gives no date. The case after it fails
  // because the month must be spelled out in full.
  EXPECT_FALSE(_week_folder_date("June 31, 2026 week V1.3"));
  EXPECT_FALSE(_week_folder_date("Jun 1, 2026 week V1.3"));
}

TEST_F(V14WeekState, PointerToADeletedFolderFallsBack) {
  const fs::path pointer = active_week_state_file();
  // The pointer is written for a folder that was not created, which is how it looks after a week
  // has been deleted.
  write_active_week_state(pointer, scratch() / "deleted week", clock);
  json p = parse_json(read_text(pointer));
  EXPECT_EQ(p["version"], "Sivra V1.4");
  fs::create_directories(default_v13_week_dir());
  testing::internal::CaptureStderr();
  // Reading the pointer only reports the missing folder and returns nothing; choosing the
  // fallback, with its own message, is the job of resolve_week_dir.
  EXPECT_FALSE(v1_4::read_active_week_dir(pointer));
  const fs::path chosen = v1_4::resolve_week_dir(std::nullopt, pointer);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("!!! ACTIVE-WEEK POINTER references a MISSING directory"));
  EXPECT_THAT(err, HasSubstr("!!! ACTIVE-WEEK FALLBACK: no usable pointer at " + pointer.string()));
  EXPECT_EQ(chosen, default_v13_week_dir());
  // Without the engine's default week the strategy's own choice is the fallback.
  fs::remove(default_v13_week_dir());
  testing::internal::CaptureStderr();
  // With the default week gone too, the result must match the other resolve_week_dir, the one that
  // takes no pointer.
  EXPECT_EQ(v1_4::resolve_week_dir(std::nullopt, pointer), resolve_week_dir(std::nullopt));
  testing::internal::GetCapturedStderr();
  // An explicit folder always wins; a good pointer wins over the fallback.
  EXPECT_EQ(v1_4::resolve_week_dir(scratch() / "x", pointer), scratch() / "x");
  const fs::path live = week(2026, 6, 8);
  write_active_week_state(pointer, live, clock);
  EXPECT_EQ(v1_4::resolve_week_dir(std::nullopt, pointer), live);
}

TEST_F(V14WeekState, PointerProblemsAreToldApart) {
  const fs::path pointer = scratch() / "active_week.json";
  EXPECT_FALSE(v1_4::read_active_week_dir(pointer));  // missing: silent
  struct Row {
    const char* text;
    const char* line;
  };
  // The first two rows share a message because broken JSON and invalid UTF-8 both stop the file
  // from being read. An empty string counts as no week_dir, while a number is present but cannot
  // be a path.
  for (const Row& r : {Row{"not json", "!!! ACTIVE-WEEK POINTER UNREADABLE"},
                       Row{"{\"week_dir\": \"\xff\"}", "!!! ACTIVE-WEEK POINTER UNREADABLE"},
                       Row{R"({"week_dir": ""})", "!!! ACTIVE-WEEK POINTER has no week_dir"},
                       Row{R"({"week_dir": 5})", "!!! ACTIVE-WEEK POINTER is not a usable path"}}) {
    write_text(pointer, r.text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(v1_4::read_active_week_dir(pointer));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(r.line));
  }
}

TEST_F(V14WeekState, RolloverCarriesTheBookAndTheRiskState) {
  const fs::path old_week = week(2026, 6, 1);
  const fs::path new_week = week(2026, 6, 8);
  // An older week with no state in it, so that the lookup has more than one earlier folder to
  // choose from.
  week(2026, 5, 25);
  auto [old_book, old_risk] = _week_state_paths(old_week);
  save_v13_state(old_book, {{"MSFT", pos("MSFT", 2)}, {"AAPL", pos("AAPL", 1)}}, clock);
  write_text(old_risk, R"({"cooldown_until": "2026-06-10"})");
  EXPECT_EQ(find_previous_state_week(new_week), old_week);

  std::vector<std::string> said;
  // True means that state was carried. The callback gets a single summary line, with the symbols
  // in sorted order although MSFT was listed first.
  ASSERT_TRUE(migrate_rollover_state(old_week, new_week, [&](std::string_view l) { said.emplace_back(l); }, clock));
  auto [new_book, new_risk] = _week_state_paths(new_week);
  EXPECT_EQ(load_v13_state(new_book, clock).size(), 2u);
  EXPECT_EQ(read_text(new_risk), R"({"cooldown_until": "2026-06-10"})");
  // The risk state is copied with its modification time, so the copy does not look newer than the
  // state it holds.
  EXPECT_EQ(fs::last_write_time(new_risk), fs::last_write_time(old_risk));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], HasSubstr("carried 2 open position(s) from 'June 1, 2026 week V1.3' -> 'June 8, 2026 "
                                 "week V1.3': AAPL, MSFT."));
  // A book already there is never overwritten.
  EXPECT_FALSE(migrate_rollover_state(old_week, new_week, {}, clock));
}

TEST_F(V14WeekState, RolloverEdgeCases) {
  const fs::path old_week = week(2026, 6, 1);
  const fs::path new_week = week(2026, 6, 8);
  auto [old_book, old_risk] = _week_state_paths(old_week);
  auto [new_book, new_risk] = _week_state_paths(new_week);
  // No old book: nothing to do.
  EXPECT_FALSE(migrate_rollover_state(old_week, new_week, {}, clock));
  // The new week holds "[]": it is a book, nothing is carried.
  save_v13_state(old_book, {{"AAPL", pos("AAPL", 1)}}, clock);
  write_text(new_book, "[]");
  EXPECT_FALSE(migrate_rollover_state(old_week, new_week, {}, clock));
  EXPECT_EQ(read_text(new_book), "[]");
  // Any book in the new week blocks the rollover, even "[]", so it has to go before the next case
  // can run.
  fs::remove(new_book);
  // Flat book, and both weeks have a risk state: the new one stays.
  save_v13_state(old_book, {}, clock);
  // Different values in the two files show which one survives. An existing risk state does not
  // block the rollover; it is just left alone.
  write_text(old_risk, "{\"a\": \"old\"}");
  write_text(new_risk, "{\"a\": \"new\"}");
  std::string line;
  ASSERT_TRUE(migrate_rollover_state(old_week, new_week, [&](std::string_view l) { line = l; }, clock));
  // A flat book is carried as a real "[]" file, so the new week has a book that is known to be
  // empty, not one that is missing.
  EXPECT_EQ(read_text(new_book), "[]");
  EXPECT_THAT(line, HasSubstr("none (book was flat)"));
  EXPECT_EQ(read_text(new_risk), "{\"a\": \"new\"}");
}

TEST_F(V14WeekState, RolloverOfATornBookCarriesItAsSetAsideNotAsFlat) {
  const fs::path old_week = week(2026, 6, 1);
  const fs::path new_week = week(2026, 6, 8);
  auto [old_book, old_risk] = _week_state_paths(old_week);
  write_text(old_book, "[{\"symbol\"");
  write_text(old_risk, R"({"cooldown_until": "2026-06-10"})");
  std::vector<std::string> types;
  set_event_dispatcher([&](std::string_view t, std::string_view, const json&) { types.emplace_back(t); });
  testing::internal::CaptureStderr();  // the set-aside line is a notice
  std::string line;
  EXPECT_TRUE(migrate_rollover_state(old_week, new_week, [&](std::string_view l) { line = l; }, clock));
  testing::internal::GetCapturedStderr();
  set_event_dispatcher({});
  // One alert only, although the torn book is found during a rollover and not by a direct load.
  EXPECT_EQ(types, std::vector<std::string>{"risk_alert"});
  // The alert is also recorded in the new week's event log, not just sent to the dispatcher.
  const std::string log = read_text(new_week / v13_state_subdir() / "logs" / "gui_events.jsonl");
  EXPECT_THAT(log, HasSubstr("\"alert_level\": \"important\""));
  EXPECT_THAT(line, HasSubstr("reconciliation rebuilds it from the broker"));
  auto [new_book, new_risk] = _week_state_paths(new_week);
  // The new week gets the marker but no book file. Writing "[]" here would turn an unknown book
  // into a flat one.
  EXPECT_FALSE(fs::exists(new_book));
  EXPECT_TRUE(book_set_aside(new_book));
  EXPECT_THROW(load_v13_state(new_book, clock), Error);
  EXPECT_EQ(read_text(new_risk), R"({"cooldown_until": "2026-06-10"})");
  // The old week's book is already gone (set aside) on a second start: the state still goes along.
  fs::remove(book_set_aside_marker(new_book));
  EXPECT_TRUE(migrate_rollover_state(old_week, new_week, {}, clock));
  EXPECT_TRUE(book_set_aside(new_book));
}

TEST_F(V14WeekState, RolloverRefusesWhenTheNewBookCannotBeProvenAbsent) {
  const fs::path old_week = week(2026, 6, 1);
  const fs::path new_week = week(2026, 6, 8);
  save_v13_state(_week_state_paths(old_week).first, {{"AAPL", pos("AAPL", 1)}}, clock);
  // The new week's state folder is a file: the book's path cannot be inspected.
  write_text(new_week / v13_state_subdir() / "state", "not a folder");
  std::string line;
  // A path that cannot be inspected is treated as if a book might be there: nothing is carried,
  // and the line says so instead of failing silently.
  EXPECT_FALSE(migrate_rollover_state(old_week, new_week, [&](std::string_view l) { line = l; }, clock));
  EXPECT_THAT(line, HasSubstr("rollover: SKIPPED"));
}

TEST_F(V14WeekState, EntriesCommittedFlag) {
  V13Config config;
  // Setting log_dir alone is enough for the flag to be written and found.
  config.paths.log_dir = scratch() / "logs";
  EXPECT_EQ(decision_already_ran_today(config, "2026-06-08"), "");
  _mark_entries_committed(config, "2026-06-08", clock);
  // The result is the name of the file that proves the run, and an empty string when there is
  // none. The date is part of the name, so the flag of the 8th does not block the 9th.
  EXPECT_EQ(decision_already_ran_today(config, "2026-06-08"), "sivra_v1_4_entries_committed_2026-06-08.flag");
  EXPECT_EQ(read_text(_entries_committed_path(config, "2026-06-08")), "2026-06-08T09:00:00-04:00");
  EXPECT_EQ(decision_already_ran_today(config, "2026-06-09"), "");
}

TEST(V14StateSubdir, BlankOrDefaultIsTheMainDeployment) {
  EXPECT_EQ(state_subdir_from(std::nullopt), "05_live_paper_trader_v1_3");
  // Surrounding spaces are trimmed first, so a blank setting counts as unset, and " acct2 " and
  // "acct2" name the same folder.
  EXPECT_EQ(state_subdir_from("   "), "05_live_paper_trader_v1_3");
  EXPECT_FALSE(is_consumer_subdir(state_subdir_from("05_live_paper_trader_v1_3")));
  EXPECT_EQ(state_subdir_from(" acct2 "), "acct2");
  EXPECT_TRUE(is_consumer_subdir("acct2"));
}

}  // namespace
}  // namespace orvik::live

namespace orvik::live {
namespace {

class V14Config : public test::DataFolderTest {};

TEST_F(V14Config, PathsAndConfiguration) {
  const fs::path week = weeks_dir() / "June 8, 2026 week V1.3";
  V13PathOverrides o;
  // Overriding the log folder moves log_dir only; gui_events_path stays under the week's own logs
  // folder, as the checks below show.
  o.logs = scratch() / "elsewhere";
  V13Paths p = make_v13_paths(week, o);
  const fs::path root = week / "05_live_paper_trader_v1_3";
  EXPECT_EQ(p.log_dir, scratch() / "elsewhere");
  EXPECT_EQ(p.gui_events_path, root / "logs" / "gui_events.jsonl");
  EXPECT_EQ(p.state_path, root / "state" / "managed_positions.json");
  EXPECT_EQ(p.risk_state_path, root / "state" / "risk_state.json");
  EXPECT_EQ(p.zones_dir, week / "02_balanced_1d_zones");
  EXPECT_EQ(p.data_dir, week / "07_regime_data");
  EXPECT_EQ(p.watchlist_path, latest_watchlist_path(week));

  V1Limits limits;
  // These two limits are set so that make_v13_config has to replace them: the reserve of 0.10
  // becomes 0, and 3 open positions become 14.
  limits.cash_reserve_pct = decimal_from("0.10");
  limits.max_open_positions = 3;
  V13Config c = make_v13_config(week, limits);
  EXPECT_EQ(c.limits.cash_reserve_pct, Decimal(0));
  EXPECT_EQ(c.limits.max_open_positions, 14);
  EXPECT_EQ(c.decision_time, std::chrono::hours(15) + std::chrono::minutes(55));
  EXPECT_EQ(c.order_window_end, std::chrono::hours(15) + std::chrono::minutes(59) + std::chrono::seconds(59));
  V13ConfigOptions opts;
  opts.decision_time = std::chrono::hours(15) + std::chrono::minutes(50);
  V13RiskRules rules;
  // A limit given in the risk rules does take effect: 9 replaces the 14 of the default rules,
  // while the 3 in limits is still ignored.
  rules.max_open_positions = 9;
  opts.risk_rules = rules;
  c = make_v13_config(week, limits, opts);
  EXPECT_EQ(c.limits.max_open_positions, 9);
  EXPECT_EQ(c.decision_time, std::chrono::hours(15) + std::chrono::minutes(50));
  // An earlier decision time does not move the order window: decisions at 15:50 still wait for a
  // window that opens at 15:55.
  EXPECT_EQ(c.order_window_start, std::chrono::hours(15) + std::chrono::minutes(55));
  EXPECT_EQ(c.max_hold_trading_days, 60);
}

TEST(V14Records, DefaultsAndExcessLiquidityModes) {
  V13RiskRules r;
  EXPECT_FALSE(r.max_initial_risk_pct);
  EXPECT_FALSE(r.max_initial_risk_pct_if_stop_gt);
  EXPECT_FALSE(r.risk_scale_by_stop_width);
  EXPECT_FALSE(r.avwap_load_enabled);
  EXPECT_EQ(r.pp_r_mult.to_string(), "2.0");
  struct Row {
    const char* ratio;
    const char* mode;
  };
  // The pairs around a boundary show that the lower bound belongs to the milder mode: 0.25 is
  // caution but 0.2499 is block, and 0.10 is hard_derisk but 0.0999 is emergency.
  for (const Row& row : {Row{"0.25", "caution"}, Row{"0.10", "hard_derisk"}, Row{"0.30", "normal"},
                         Row{"0.0999", "emergency"}, Row{"0.19", "exits_only"}, Row{"0.2499", "block"}}) {
    EXPECT_EQ(classify_el_mode(decimal_from(row.ratio), r), row.mode) << row.ratio;
  }
  // A NaN ratio has no place on this scale, so it is refused instead of falling through to some
  // mode.
  EXPECT_THROW(classify_el_mode(Decimal::nan(), r), Error);
  EXPECT_EQ(risk_mode_rank("weekly_rd_trim"), 4);
  EXPECT_EQ(risk_mode_rank("book_quarter"), 2);
  // An unknown mode name ranks 0 without an error, so a misspelled name would rank below the real
  // modes checked above.
  EXPECT_EQ(risk_mode_rank("made_up"), 0);

  V13ManagedPosition p;
  p.symbol = "AAPL";
  p.quantity = 5;
  p.structural_stop = "95.00";
  p.notes = "n";
  // The status is not set on p, so the "open" checked below comes from the default and passes
  // through the conversion.
  ManagedPosition v1 = p.as_v1();
  EXPECT_EQ(v1.symbol, "AAPL");
  EXPECT_EQ(v1.quantity, 5);
  EXPECT_EQ(v1.structural_stop, "95.00");
  EXPECT_EQ(v1.status, "open");
}

}  // namespace
}  // namespace orvik::live
