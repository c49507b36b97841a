#include "orvik_trader/materials/pine_script.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/zone_files.h"
#include "orvik_trader/text.h"

namespace orvik::materials {

namespace {

constexpr std::size_t kCallsPerGroup = 30;

bool support_like(const ZoneSegment& s) {
  const std::string text = ascii_lower(s.zone_type + " " + s.role);
  const bool supportish = text.find("support") != std::string::npos ||
                          text.find("low") != std::string::npos ||
                          text.find("breakout") != std::string::npos;
  return supportish && text.find("resistance") == std::string::npos;
}

bool weak(const ZoneSegment& s) {
  return s.status == "weak" || s.zone_type.find("weak") != std::string::npos || s.strength < 0.42;
}

std::string pine_time(DateTime t, int hour, int minute) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(t)};
  return fmt::format("timestamp({}, {}, {}, {}, {})", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hour,
                     minute);
}

std::string label_text(const ZoneSegment& s) {
  std::string text = fmt::format("{} {} {} str={:.2f} {} to {}", s.zone_id, s.zone_type, s.status,
                                 s.strength, date_text(s.start),
                                 s.is_current ? std::string("current") : date_text(s.end));
  std::replace(text.begin(), text.end(), '"', '\'');
  return text;
}

constexpr std::string_view kPrelude = R"(showCurrent = input.bool(true, "Show current zones")
showInactive = input.bool(true, "Show recent inactive segments")
showLabels = input.bool(true, "Show labels")
labelOnlyCurrent = input.bool(true, "Labels only on current zones")

strongBullColor = color.new(color.green, 72)
bullColor = color.new(color.green, 82)
weakBullColor = color.new(color.green, 91)
strongBearColor = color.new(color.red, 78)
bearColor = color.new(color.red, 86)
weakBearColor = color.new(color.red, 93)
brokenColor = color.new(color.gray, 92)
bullBorder = color.new(color.lime, 20)
bearBorder = color.new(color.red, 30)
brokenBorder = color.new(color.gray, 65)

fillFromCode(int code) =>
    switch code
        1 => strongBullColor
        2 => bullColor
        3 => weakBullColor
        4 => strongBearColor
        5 => bearColor
        6 => weakBearColor
        => brokenColor

borderFromCode(int code) =>
    switch code
        1 => bullBorder
        2 => bearBorder
        => brokenBorder

var array<int> lefts = array.new<int>()
var array<int> rights = array.new<int>()
var array<float> lows = array.new<float>()
var array<float> highs = array.new<float>()
var array<int> fillCodes = array.new<int>()
var array<int> borderCodes = array.new<int>()
var array<bool> currents = array.new<bool>()
var array<string> texts = array.new<string>()

addZone(int leftTime, int rightTime, float lo, float hi, int fillCode, int borderCode, bool isCurrent, string txt) =>
    array.push(lefts, leftTime)
    array.push(rights, rightTime)
    array.push(lows, lo)
    array.push(highs, hi)
    array.push(fillCodes, fillCode)
    array.push(borderCodes, borderCode)
    array.push(currents, isCurrent)
    array.push(texts, txt)
)";

constexpr std::string_view kDrawing = R"(
var bool drawn = false
if barstate.islast and not drawn
    drawn := true
    int zoneCount = array.size(lefts)
    if zoneCount > 0
        for i = 0 to zoneCount - 1
            bool isCurrent = array.get(currents, i)
            if isCurrent ? showCurrent : showInactive
                int borderCode = array.get(borderCodes, i)
                box.new(array.get(lefts, i), array.get(highs, i), array.get(rights, i), array.get(lows, i), xloc=xloc.bar_time, extend=isCurrent ? extend.right : extend.none, bgcolor=fillFromCode(array.get(fillCodes, i)), border_color=borderFromCode(borderCode), border_width=isCurrent ? 2 : 1)
                if showLabels and (isCurrent or not labelOnlyCurrent)
                    label.new(array.get(lefts, i), array.get(highs, i), array.get(texts, i), xloc=xloc.bar_time, style=label.style_label_down, color=color.new(borderFromCode(borderCode), 15), textcolor=color.white, size=size.tiny)
)";

}  // namespace

int pine_fill_code(const ZoneSegment& s) {
  if (s.status == "broken") return 7;
  const bool sup = support_like(s);
  if (weak(s)) return sup ? 3 : 6;
  if (sup) return s.strength >= 0.5 ? 1 : 2;
  return s.strength >= 0.5 ? 4 : 5;
}

int pine_border_code(const ZoneSegment& s) {
  if (s.status == "broken") return 3;
  return support_like(s) ? 1 : 2;
}

std::string pine_script(std::string_view ticker, const std::vector<ZoneSegment>& kept) {
  const std::string safe = safe_name(ticker);
  std::optional<DateTime> latest;
  for (const ZoneSegment& s : kept)
    if (s.is_current && (!latest || s.end > *latest)) latest = s.end;
  const std::string latest_text = latest ? date_text(*latest) : "";

  std::string out = "//@version=6\n";
  out += fmt::format(
      "indicator(\"{} Balanced 1D Zones 2pct V1.2\", shorttitle=\"{}Bal2V12\", overlay=true, "
      "max_boxes_count=500, max_labels_count=200)\n",
      safe, safe.substr(0, 4));
  out += "\n";
  out += fmt::format(
      "// Generated by Sivra V1.2 through {}. Zone width capped at 2% of price; zones closer "
      "than 2% pruned by importance first.\n",
      latest_text);
  out += kPrelude;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i % kCallsPerGroup == 0) {
      const std::size_t k = i / kCallsPerGroup + 1;
      out += fmt::format("\nvar bool loaded{0} = false\nif not loaded{0}\n    loaded{0} := true\n", k);
    }
    const ZoneSegment& s = kept[i];
    const DateTime right = s.is_current && latest ? *latest : s.end;
    out += fmt::format("    addZone({}, {}, {:.4f}, {:.4f}, {}, {}, {}, \"{}\")\n",
                       pine_time(s.start, 0, 0), pine_time(right, 23, 59), s.low, s.high,
                       pine_fill_code(s), pine_border_code(s), s.is_current ? "true" : "false",
                       label_text(s));
  }
  out += kDrawing;
  return out;
}

void write_pine(std::string_view ticker, const std::vector<ZoneSegment>& kept,
                const std::filesystem::path& path, const AtomicWriteOptions& options) {
  write_text_file(path, pine_script(ticker, kept), options);
}

}  // namespace orvik::materials
