#include <cstdint>

#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/text_util.h"

namespace orvik::live {

using alerts_text::html_escape;

namespace {

// Decodes one UTF-8 code point at s[i]; advances i. Malformed bytes read as themselves.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  if (extra && i + extra >= s.size()) extra = 0;
  std::uint32_t cp = extra == 0 ? b0 : (b0 & (0x3F >> extra));
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + extra;
  return cp;
}

// What Python's str.split() counts as whitespace.
bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value, JsonStyle{.indent = -1, .ensure_ascii = false});
}

bool is_control_key(const std::string& key) {
  return key == "alert_level" || key == "alert_always" || key == "alert_subject";
}

}  // namespace

std::string _truncate(std::string_view text, std::size_t limit) {
  std::string collapsed;
  std::size_t count = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(text, i);
    if (is_space(cp)) {
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) {
      collapsed += ' ';
      ++count;
      pending_space = false;
    }
    collapsed.append(text.substr(start, i - start));
    ++count;
  }
  if (count <= limit) return collapsed;
  std::string cut = alerts_text::utf8_prefix(collapsed, limit == 0 ? 0 : limit - 1);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "\u2026";
}

std::string format_subject(std::string_view level, std::string_view account,
                           std::string_view content) {
  std::string subject = "IBKR " + std::string(account) + ": " + _truncate(content, 160);
  if (level == "important") subject = "IMPORTANT \u2014 " + subject;
  return subject;
}

std::string format_body_text(std::string_view level, std::string_view message) {
  if (level == "important") return "IMPORTANT \u2014 action may be required\n\n" + std::string(message);
  return std::string(message);
}

std::string format_body_html(std::string_view level, std::string_view account,
                             std::string_view event_type, std::string_view message,
                             const json& payload, std::string_view timestamp) {
  std::string html =
      "<div style=\"font-family:Segoe UI,Arial,sans-serif;color:#1a1a1a;max-width:640px\">";
  if (level == "important") {
    html +=
        "<div style=\"background:#b00020;color:#ffffff;font-weight:bold;font-size:15px;"
        "padding:8px 12px;border-radius:4px;margin-bottom:12px\">"
        "\u26a0 IMPORTANT \u2014 action may be required</div>";
  }
  html += "<div style=\"font-size:15px;line-height:1.5;white-space:pre-wrap\">" +
          html_escape(message) + "</div>";
  std::string rows;
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (is_control_key(it.key())) continue;
      const json& value = it.value();
      if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
      rows += "<tr><td style=\"color:#667;padding-right:10px\">" + html_escape(it.key()) +
              "</td><td style=\"color:#222\">" + html_escape(_truncate(value_text(value), 300)) +
              "</td></tr>";
    }
  }
  if (!rows.empty()) {
    html += "<table style=\"border-collapse:collapse;font-size:13px;margin-top:10px\">" + rows +
            "</table>";
  }
  html += "<div style=\"color:#889;font-size:12px;margin-top:14px\">IBKR account " +
          html_escape(account) + " \u00b7 " + html_escape(event_type) + " \u00b7 " +
          html_escape(timestamp) + "</div>";
  html += "<div style=\"color:#aab;font-size:11px;margin-top:16px\">Sivra V1.4 automated alert</div>";
  html += "</div>";
  return html;
}

}  // namespace orvik::live
