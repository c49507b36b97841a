#pragma once
// Carries a finished alert to its recipients: the maker's mail relay when the installation
// has service credentials, else (or when the relay fails) SMTP with STARTTLS. Outside a
// full-detail run the mail becomes a minimal notice and the full text stays on this PC.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik_trader/error.h"
#include "orvik_trader/live/alerts/settings.h"

namespace orvik::live {

inline constexpr double SMTP_TIMEOUT_S = 30.0;

// Failure kinds after which a message is not tried again.
inline constexpr std::string_view kSmtpAuthRefused = "SMTPAuthenticationError";
inline constexpr std::string_view kSmtpRecipientsRefused = "SMTPRecipientsRefused";
inline constexpr std::string_view kSmtpSenderRefused = "SMTPSenderRefused";
inline constexpr std::string_view kInvalidAddress = "InvalidAddress";
bool is_terminal_send_failure(std::string_view kind);

// The alert address, then the self copy unless it is the same address in another case.
std::vector<std::string> mail_recipients(const AlertConfig& cfg);

// Sends one mail now on the calling thread; throws on failure. Nothing happens without
// recipients. `kind` is "alert" or "test".
void send_email(const AlertConfig& cfg, std::string_view subject, std::string_view html_body,
                std::string_view text_body, std::string_view kind = "alert",
                std::string_view idem_key = "", bool preminimalized = false);

std::string email_detail_mode();
std::string _email_category(std::string_view subject);
std::filesystem::path mail_local_dir();

struct MailContent {
  std::string subject;
  std::string html;
  std::string text;
};
// Writes the local copy (when it can) and returns the minimal notice.
MailContent _minimalize(std::string_view subject, std::string_view html_body,
                        std::string_view text_body);

// The relay's idempotency key of a mail without one: 40 hex digits of a SHA-256.
std::string derived_idempotency_key(std::string_view subject, std::string_view text_body);

// The SMTP path alone (STARTTLS required, then the login): one message per recipient.
// A server silent for `timeout_s` (whole seconds, at least 1) at any step fails the send
// as "TimeoutError".
void smtp_send(const AlertConfig& cfg, const std::vector<std::string>& recipients,
               std::string_view subject, std::string_view html_body, std::string_view text_body,
               double timeout_s = SMTP_TIMEOUT_S);
// The message as sent over SMTP (headers with CRLF line ends, multipart/alternative).
std::string compose_mime_message(std::string_view from_name, std::string_view from_address,
                                 std::string_view to, std::string_view subject,
                                 std::string_view text_body, std::string_view html_body);

}  // namespace orvik::live
