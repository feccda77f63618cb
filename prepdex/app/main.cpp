// Prepdex: builds a search file from the command line, or from its dialog
// when started without arguments.
#include <iostream>
#include <string>
#include <vector>

#include "prepdex/dialog/index_maker_dlg.h"
#include "prepdex/index_maker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qk::prepdex::CIndexMakerApp app(
      [&argc, argv] { return qk::prepdex::RunIndexMakerDialog(argc, argv); }, std::cerr);
  app.InitInstance(args);
  return app.ExitInstance();
}
