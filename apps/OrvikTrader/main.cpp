// OrvikTrader: the investor's window.
#include "orvik_trader/app/window/startup.h"
#include "orvik_trader/live/alerts/events.h"

int main(int argc, char** argv) {
  // The window's own broker checks fail while TWS is still starting, as the runner's do:
  // those failures are held back within the gateway's start-up grace, counted from here.
  orvik::live::use_gateway_startup_grace();
  return orvik::app::window::window_main(argc, argv);
}
