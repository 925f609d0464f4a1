#include "host/window/window_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "base/build_version.h"
#include "host/app.h"
#include "host/window/main_window.h"
#include "platform/qt_thread_call.h"
#include "platform/stop_signals.h"

namespace tablebot::host {

// Members in construction order: the Qt application before the App (the feed socket
// needs it), the App before the window; destroyed in reverse.
struct WindowLauncher::Impl {
  WindowOptions options;
  std::unique_ptr<QApplication> qt;
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<platform::StopSignalWatcher> stop_signals;

  void WatchSignals() {
    stop_signals = std::make_unique<platform::StopSignalWatcher>(
        [this] {
          if (window) window->close();
        },
        [this] {
          if (app)
            app->log().AppendLog(
                "SIGHUP ignored: settings are read at start; restart to apply them");
        });
  }

  void UnwatchSignals() { stop_signals.reset(); }
};

WindowLauncher::WindowLauncher(int& argc, char** argv, WindowOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->qt = std::make_unique<QApplication>(argc, argv);
}

WindowLauncher::~WindowLauncher() {
  impl_->window.reset();
  impl_->app.reset();
  impl_->UnwatchSignals();
  impl_->qt.reset();
}

int WindowLauncher::Run() {
  base::SettingsLoad load =
      base::LoadSettings(impl_->options.config_path, base::ProcessEnvironment());
  if (!load.ok) {
    std::fprintf(stderr, "tablebot: %s\n", load.error.c_str());
    return 2;
  }

  impl_->app = std::make_unique<App>(std::move(load.settings));
  App& app = *impl_->app;
  impl_->window = std::make_unique<MainWindow>(app);
  MainWindow& window = *impl_->window;

  app.log().AppendLog(std::string("tablebot ") + base::BuildVersion() + " starting");
  if (app.settings().source_path.empty()) {
    app.log().AppendLog("settings: no file " + impl_->options.config_path +
                        "; defaults and environment only");
  } else {
    app.log().AppendLog("settings: " + app.settings().source_path);
  }
  for (const std::string& warning : load.warnings) app.log().AppendLog(warning);

  impl_->WatchSignals();
  // The lease lost while serving: the window closes (which shuts the services down) and
  // the program ends with its own status.
  app.SetLeaseLostHandler(
      [&window] { platform::PostToThread(&window, [&window] { window.close(); }); });
  window.show();  // the first show runs the window-created step (App::Prepare)

  // --run words act like clicks, in order, once the event loop runs.
  QTimer::singleShot(0, &window, [&] {
    for (const std::string& word : impl_->options.run) {
      if (auto command = CommandFromWord(word)) {
        window.RequestCommand(*command);
      } else {
        app.log().AppendLog("unknown command: " + word);
      }
    }
  });

  impl_->qt->exec();  // ends when the last window closes
  app.SetLeaseLostHandler(nullptr);
  return app.LeaseLost() ? kLeaseLostExitStatus : 0;
}

}  // namespace tablebot::host
