// tws_sim: the loopback simulator of the broker's platform as a program. It reads an
// optional script of commands (see script.h), listens on 127.0.0.1, prints the port, and
// then takes further commands on standard input until end of input or "quit".
// "received" prints what the simulator received so far, start-up requests of other
// clients (account downloads, completed orders) included; "orders" the orders placed;
// "violations" the sells the shares held could not cover. Each listing ends with ".".
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "orvik_trader/program_info.h"
#include "tws_sim/script.h"

int main(int argc, char** argv) {
  CLI::App app{"Loopback simulator of the broker's TWS / IB Gateway socket API"};
  std::string script;
  int port = -1;
  int version = 0;
  app.add_option("--script", script, "File of simulator commands to run before listening");
  app.add_option("--port", port, "Port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
  app.add_option("--server-version", version, "Highest server version to offer");
  app.set_version_flag("--version", orvik::program_version_text("tws_sim"));
  // A usage error is one line and exits 2, as the other programs do; help exits 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      std::cout << app.help();
      return 0;
    }
    std::cerr << orvik::usage_error_line("tws_sim", e.what()) << "\n";
    return 2;
  }

  std::vector<std::string> lines;
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::cerr << "tws_sim: cannot read the script " << script << "\n";
      return 2;
    }
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  orvik::tws_sim::SimOptions options;
  try {
    options = orvik::tws_sim::options_from_script(lines);
  } catch (const std::exception& e) {
    std::cerr << "tws_sim: " << e.what() << "\n";
    return 1;
  }
  if (port >= 0) options.port = port;
  if (version > 0) options.server_version = version;
  orvik::tws_sim::Simulator sim(options);
  try {
    for (const auto& line : lines) orvik::tws_sim::run_command(sim, line);
    std::cout << "tws_sim listening on 127.0.0.1:" << sim.start() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "tws_sim: " << e.what() << "\n";
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line == "orders") {
      for (const auto& r : orvik::tws_sim::placed_order_lines(sim)) std::cout << r << "\n";
      std::cout << "." << std::endl;
      continue;
    }
    if (line == "violations") {
      for (const auto& r : orvik::tws_sim::sell_violation_lines(sim)) std::cout << r << "\n";
      std::cout << "." << std::endl;
      continue;
    }
    if (line == "received") {
      for (const auto& r : orvik::tws_sim::received_lines(sim)) std::cout << r << "\n";
      std::cout << "." << std::endl;
      continue;
    }
    try {
      orvik::tws_sim::run_command(sim, line);
      std::cout << "ok" << std::endl;
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << std::endl;
    }
  }
  sim.stop();
  return 0;
}
