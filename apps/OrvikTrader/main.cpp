// OrvikTrader: the investor's window.
#include "orvik_trader/app/window/startup.h"

int main(int argc, char** argv) { return orvik::app::window::window_main(argc, argv); }
