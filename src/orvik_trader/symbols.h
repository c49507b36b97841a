#pragma once
// How every layer compares and stores a stock symbol and a broker account id: surrounding
// blanks dropped, ASCII upper case ("brk.b " -> "BRK.B", " du123 " -> "DU123"). The
// broker gateway and the core records need them, so they sit here; the file-name forms of
// a symbol and the ticker check live in materials/symbol_names.h.
#include <string>
#include <string_view>

#include "orvik_trader/text.h"

namespace orvik {

inline std::string normalize_symbol(std::string_view symbol) { return ascii_upper(trim_view(symbol)); }

inline std::string normalize_account(std::string_view account) { return ascii_upper(trim_view(account)); }

}  // namespace orvik
