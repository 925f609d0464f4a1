// The application object of the window front end: makes the Qt application, loads the
// settings, builds one App and the operator window over it, shows the window and serves
// its event loop until the window is closed.
//
// SIGINT and SIGTERM close the window (and so run ShutdownServices) instead of killing
// the process: the handler only writes a byte to a pipe the GUI thread watches.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tablebot::host {

class App;
class MainWindow;

struct WindowOptions {
  std::string config_path = "tablebot.toml";
  std::vector<std::string> run;  // command words given as if clicked once the window shows
};

class WindowLauncher {
 public:
  WindowLauncher(int& argc, char** argv, WindowOptions options);
  ~WindowLauncher();
  WindowLauncher(const WindowLauncher&) = delete;
  WindowLauncher& operator=(const WindowLauncher&) = delete;

  // Returns the process exit status: 0 after the window closed, 2 when the settings
  // could not be read (nothing was shown).
  int Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tablebot::host
