// larkspan-gui: the desktop window.
#include "larkspan/gui/desktop.h"

int main(int argc, char** argv) { return larkspan::gui::desktop_main(argc, argv); }
