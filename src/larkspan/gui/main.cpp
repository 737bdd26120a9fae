// larkspan-gui: the desktop window.
#include "larkspan/gui/desktop.h"
#include "larkspan/platform/private_files.h"

int main(int argc, char** argv) {
  // Banks, baskets and logs are this user's alone.
  larkspan::platform::keep_new_files_private();
  return larkspan::gui::desktop_main(argc, argv);
}
