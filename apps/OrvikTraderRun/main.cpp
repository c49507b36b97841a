// OrvikTraderRun: the automation runner.
#include <iostream>
#include <string>
#include <vector>

#include "orvik_trader/app/runner/entry.h"

int main(int argc, char** argv) {
  return orvik::app::runner::runner_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
