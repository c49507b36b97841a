#pragma once
// Base64 (RFC 4648, standard alphabet, padded): the one codec of the programs. It sits in
// the lowest layer because the secret store's protected form already needs it; the bundle
// signatures and the mail bodies use the same one.
#include <optional>
#include <string>
#include <string_view>

namespace orvik::platform {

std::string base64_encode(std::string_view data);

// The bytes of a padded base64 text; none when its length is not a multiple of 4, when it
// holds a character outside the alphabet (blanks and line ends included) or when "=" stands
// anywhere but in the last two places.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvik::platform
