// larkspan-watchdog: keeps the server running while a client needs it.
#include "larkspan/watchdog/app.h"

int main(int argc, char** argv) { return larkspan::watchdog::watchdog_main(argc, argv); }
