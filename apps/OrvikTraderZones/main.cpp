// OrvikTraderZones: builds the daily support and resistance zones of a week folder.
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/error.h"
#include "orvik_trader/materials/zone_builder.h"

int main(int argc, char** argv) {
  using namespace orvik::materials;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_args(args, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  try {
    ZoneBuilderContext context;
    context.clock = &orvik::real_clock();
    context.today = local_today(orvik::real_clock());
    context.out = [](std::string_view line) { std::cout << line << std::endl; };
    // The online price history joins here; until then only the week's price files serve.
    context.fetch = {};
    return run_zone_builder(std::get<ZoneBuilderOptions>(parsed), context);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "OrvikTraderZones failed: " << orvik::describe(e) << std::endl;
    return 1;
  }
}
