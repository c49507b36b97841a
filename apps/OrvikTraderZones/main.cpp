// OrvikTraderZones: builds the daily support and resistance zones of a week folder.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvik_trader/clock.h"
#include "orvik_trader/error.h"
#include "orvik_trader/materials/price_history_fallback.h"
#include "orvik_trader/materials/zone_builder.h"

namespace {

int run(const orvik::materials::ZoneBuilderOptions& options) {
  using namespace orvik::materials;
  try {
    ZoneBuilderContext context;
    context.clock = &orvik::real_clock();
    context.today = local_today(orvik::real_clock());
    context.out = [](std::string_view line) { std::cout << line << std::endl; };
    // Online runs fetch through the web source, then the broker's daily bars.
    PriceHistoryContext prices;
    prices.clock = &orvik::real_clock();
    prices.broker.sessions = gateway_daily_bar_sessions(context.out);
    context.fetch = online_daily_history(prices);
    const int status = run_zone_builder(options, context);
    if (status != 0) {
      std::cout.flush();
      std::cerr << "OrvikTraderZones: no ticker's zones could be built in " << options.week_dir.string()
                << " (the reasons are in the lines above)" << std::endl;
    }
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "OrvikTraderZones failed: " << orvik::describe(e) << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = orvik::materials::parse_args(args, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const int status = run(std::get<orvik::materials::ZoneBuilderOptions>(parsed));
  // A broker fetch abandoned on a wedged TWS may still be running: leave without the static
  // destructors it could still be using (every output file is complete by now).
  if (orvik::materials::running_broker_workers() > 0) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
